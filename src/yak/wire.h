// YAK packet helpers: sizes, byte order and checksums. Pure functions on the
// packet record; no I/O and no logging, so the peer and the fuzzers share them.
#pragma once

#include <endian.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include "yakv2/yak/yak.h"

inline uint8_t *yak_packet_bytes(YAK_PACKET *pkt)
{
    return reinterpret_cast<uint8_t *>(pkt);
}

inline const uint8_t *yak_packet_bytes(const YAK_PACKET *pkt)
{
    return reinterpret_cast<const uint8_t *>(pkt);
}

inline void yak_ctrl_hdr_init(YAK_CTRL_HDR *hdr, uint32_t version, uint8_t code)
{
    hdr->major_ver = 1;
    hdr->minor_ver = static_cast<uint8_t>(version & 0xff);
    hdr->code = code;
    hdr->reserved1 = 0;
}

// Bytes the packet occupies on the wire: 16 + size for a business packet, else 4.
inline int yak_packet_get_size(const YAK_PACKET *pkt, bool wire_order)
{
    if (pkt->ctrl_hdr.code != YAK_CODE_BUSINESS)
        return YAK_CTRL_PACKET_SIZE;
    const uint16_t size = wire_order ? be16toh(pkt->ctrl_hdr.size) : pkt->ctrl_hdr.size;
    return YAK_CTRL_HDR_SIZE + size;
}

// Payload length of a received business packet, headers in host order.
inline int yak_packet_get_payload_size(const YAK_PACKET *pkt, uint32_t version)
{
    const int hdr = version == YAK_VERSION_1_0 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE;
    return static_cast<int>(pkt->ctrl_hdr.size) - hdr;
}

// Host order <-> wire order; applying it twice restores the record. The
// request builder stores the opcode byte-reversed, so after this it travels
// least significant byte first, on hosts of either byte order.
inline void yak_packet_swap_v10(YAK_PACKET *pkt)
{
    pkt->ctrl_hdr.size = htobe16(pkt->ctrl_hdr.size);
    pkt->ctrl_hdr.reserved3 = htobe32(pkt->ctrl_hdr.reserved3);
    pkt->ctrl_hdr.checksum = htobe32(pkt->ctrl_hdr.checksum);
    pkt->business_hdr.opcode = htobe16(pkt->business_hdr.opcode);
    pkt->business_hdr.tid = htobe16(pkt->business_hdr.tid);
}

inline void yak_packet_swap_v11(YAK_PACKET *pkt)
{
    yak_packet_swap_v10(pkt);
    pkt->business_hdr.checksum = htobe32(pkt->business_hdr.checksum);
    pkt->business_hdr.total_size = htobe32(pkt->business_hdr.total_size);
    pkt->business_hdr.cursor = htobe32(pkt->business_hdr.cursor);
}

// The conversion follows the client's dialect, never the packet's header.
inline void yak_packet_swap(YAK_PACKET *pkt, uint32_t version)
{
    if (version == YAK_VERSION_1_1)
        yak_packet_swap_v11(pkt);
    else if (version == YAK_VERSION_1_0)
        yak_packet_swap_v10(pkt);
}

// CRC-32 of the first len bytes with CHECKSUM_PLACEHOLDER in the checksum
// field; the field is left as it was found. A length from a received header
// can say up to 16 + 65535, so it is held to the buffer.
inline uint32_t yak_packet_calc_checksum(YAK_PACKET *pkt, int len)
{
    const uint32_t saved = pkt->ctrl_hdr.checksum;
    pkt->ctrl_hdr.checksum = htole32(CHECKSUM_PLACEHOLDER);
    const int n = len < 0 ? 0 : (len > YAK_PACKET_SIZE ? YAK_PACKET_SIZE : len);
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0L, yak_packet_bytes(pkt), static_cast<uInt>(n)));
    pkt->ctrl_hdr.checksum = saved;
    return crc;
}

inline void yak_packet_set_checksum(YAK_PACKET *pkt, uint32_t crc)
{
    pkt->ctrl_hdr.checksum = htobe32(crc);
}

// The opcode as the request builder stores it into the host-order record.
inline uint16_t yak_opcode_reversed(uint16_t opcode)
{
    return static_cast<uint16_t>((opcode >> 8) | (opcode << 8));
}

static_assert(sizeof(YAK_CTRL_HDR) == 16);
static_assert(offsetof(YAK_CTRL_HDR, major_ver) == 0);
static_assert(offsetof(YAK_CTRL_HDR, minor_ver) == 1);
static_assert(offsetof(YAK_CTRL_HDR, code) == 2);
static_assert(offsetof(YAK_CTRL_HDR, reserved1) == 3);
static_assert(offsetof(YAK_CTRL_HDR, size) == 4);
static_assert(offsetof(YAK_CTRL_HDR, reserved2) == 6);
static_assert(offsetof(YAK_CTRL_HDR, error_code) == 7);
static_assert(offsetof(YAK_CTRL_HDR, reserved3) == 8);
static_assert(offsetof(YAK_CTRL_HDR, checksum) == 12);
static_assert(sizeof(_YAK_BUSINESS_HDR_V1) == 8);
static_assert(offsetof(_YAK_BUSINESS_HDR_V1, type) == 0);
static_assert(offsetof(_YAK_BUSINESS_HDR_V1, ver) == 1);
static_assert(offsetof(_YAK_BUSINESS_HDR_V1, opcode) == 2);
static_assert(offsetof(_YAK_BUSINESS_HDR_V1, flags) == 4);
static_assert(offsetof(_YAK_BUSINESS_HDR_V1, error_code) == 5);
static_assert(offsetof(_YAK_BUSINESS_HDR_V1, tid) == 6);
static_assert(sizeof(YAK_BUSINESS_HDR) == 20);
static_assert(offsetof(YAK_BUSINESS_HDR, type) == 0);
static_assert(offsetof(YAK_BUSINESS_HDR, ver) == 1);
static_assert(offsetof(YAK_BUSINESS_HDR, opcode) == 2);
static_assert(offsetof(YAK_BUSINESS_HDR, flags) == 4);
static_assert(offsetof(YAK_BUSINESS_HDR, error_code) == 5);
static_assert(offsetof(YAK_BUSINESS_HDR, tid) == 6);
static_assert(offsetof(YAK_BUSINESS_HDR, checksum) == 8);
static_assert(offsetof(YAK_BUSINESS_HDR, total_size) == 12);
static_assert(offsetof(YAK_BUSINESS_HDR, cursor) == 16);
static_assert(sizeof(YAK_PACKET) == YAK_PACKET_SIZE);
static_assert(offsetof(YAK_PACKET, business_hdr) == YAK_CTRL_HDR_SIZE);
static_assert(offsetof(YAK_PACKET, payload) == YAK_PAYLOAD_OFFSET_V11);
