// SPDX-License-Identifier: MIT
// YAK packet helpers: the two dialects, sizes, byte order and checksums.
// Pure functions on the packet record, with no I/O and no logging, so that
// tests and fuzzers can drive them alone. The reference peer (tests/peer)
// deliberately does not use them: it builds and checks packets its own way,
// so a mistake here is not mirrored at the other end of a test.
//
// Byte order of the packet record (YakClient::packet), step by step:
//   building  (packet.cc yak_client_prepare_general_request, assoc.cc,
//             request.cc): host order. The opcode alone is stored
//             byte-reversed (yak_opcode_reversed), because yak_packet_swap
//             below reverses it like every other field and the opcode is the
//             one field that travels least significant byte first.
//   sending   (packet.cc yak_client_send_packet): the size is read in host
//             order, yak_packet_swap turns the headers into wire order (most
//             significant byte first; the opcode thereby back to LSB first),
//             the CRC-32 is taken over those wire bytes and stored big-endian.
//             The record stays in wire order after the send: the reply is
//             received over it.
//   receiving (packet.cc yak_client_recv_packet): the headers arrive in wire
//             order; the size is read with be16toh, the CRC-32 is taken over
//             the wire bytes, then yak_packet_swap turns the record into host
//             order and the stored checksum is compared in host order.
//             Everything after that (request.cc, assoc.cc) reads host order.
//             The received opcode is converted but never read.
// A client whose version is neither dialect converts nothing, so its
// received header stays in wire order (yak_client_received_size knows).
// htobe16/htobe32 do the reversal on a little-endian host and nothing on a
// big-endian one, where the byte-reversed opcode then goes out as stored:
// LSB first either way, and both hosts put the same bytes on the wire.
#pragma once

#include <endian.h>
#include <stddef.h>
#include <stdint.h>

#include "packet_crc.h"
#include "yakv2/yak/yak.h"

namespace yakv2
{

// The dialects a client speaks, chosen by its `version`: YAK_VERSION_1_0
// and YAK_VERSION_1_1. Everything that differs between them is answered
// here. A client set to another version lays its packets out as YAKv1.1,
// converts no byte order (see yak_packet_swap), sends no request payload
// and refuses the reply to a request.
constexpr bool yak_version_known(uint32_t version)
{
    return version == YAK_VERSION_1_0 || version == YAK_VERSION_1_1;
}

constexpr const char *yak_version_name(uint32_t version)
{
    return version == YAK_VERSION_1_0 ? "YAKv1.0" : "YAKv1.1";
}

// Bytes of the business header after the control header: 8 or 20.
constexpr int yak_business_hdr_size(uint32_t version)
{
    return version == YAK_VERSION_1_0 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE;
}

// Where the payload starts in the packet: 24 or 36.
constexpr int yak_payload_offset(uint32_t version)
{
    return YAK_CTRL_HDR_SIZE + yak_business_hdr_size(version);
}

// The business header's `ver` a dialect sends.
constexpr uint8_t yak_business_ver(uint32_t version)
{
    return version == YAK_VERSION_1_0 ? YAK_BUSINESS_VER_V10 : YAK_BUSINESS_VER_V11;
}

// A received business header may carry either dialect's `ver`, whatever
// the client speaks.
constexpr bool yak_business_ver_known(uint8_t ver)
{
    return ver == YAK_BUSINESS_VER_V10 || ver == YAK_BUSINESS_VER_V11;
}

// The versions an association response may offer: major 1, and a minor
// that is one of the dialects.
constexpr bool yak_assoc_version_known(uint8_t major, uint8_t minor)
{
    return major == 1 && yak_version_known(minor);
}

static_assert(yak_payload_offset(YAK_VERSION_1_0) == YAK_PAYLOAD_OFFSET_V10);
static_assert(yak_payload_offset(YAK_VERSION_1_1) == YAK_PAYLOAD_OFFSET_V11);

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
    return static_cast<int>(pkt->ctrl_hdr.size) - yak_business_hdr_size(version);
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

// The conversion follows the client's dialect, never the packet's header;
// a version outside the dialects is left unconverted.
inline void yak_packet_swap(YAK_PACKET *pkt, uint32_t version)
{
    if (!yak_version_known(version))
        return;
    if (version == YAK_VERSION_1_0)
        yak_packet_swap_v10(pkt);
    else
        yak_packet_swap_v11(pkt);
}

// CRC-32 of the first len bytes with CHECKSUM_PLACEHOLDER in the checksum
// field; the field is left as it was found. A length from a received header
// can say up to 16 + 65535, so it is held to the buffer.
inline uint32_t yak_packet_calc_checksum(YAK_PACKET *pkt, int len)
{
    return packet_crc(yak_packet_bytes(pkt), YAK_PACKET_SIZE,
                      offsetof(YAK_PACKET, ctrl_hdr.checksum), len);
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

} // namespace yakv2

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
