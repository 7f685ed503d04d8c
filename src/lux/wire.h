// SPDX-License-Identifier: MIT
// LUX header helpers: initialisation, byte order and checksum. Pure
// functions on the packet record, for the library and its tests.
// Byte order: the header is in host order between calls; exchange.cc swaps
// it to network order to take the checksum and send, then swaps it straight
// back (so the next request's swap does not carry a byte-reversed opaque8),
// and swaps a received datagram to host order after taking its checksum over
// the network-order bytes.
#pragma once

#include <endian.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "packet_crc.h"
#include "yakv2/lux/lux.h"

namespace yakv2
{

inline void lux_hdr_init(LUX_HDR *hdr)
{
    memset(hdr, 0, sizeof(*hdr));
    hdr->version = LUX_VERSION;
}

// Host order <-> network order; the same call serves both directions.
inline void lux_hdr_swap(LUX_HDR *hdr)
{
    hdr->opcode = htobe16(hdr->opcode);
    hdr->size = htobe16(hdr->size);
    hdr->opaque8 = htobe32(hdr->opaque8);
    hdr->checksum = htobe32(hdr->checksum);
}

// CRC-32 of the first len bytes with CHECKSUM_PLACEHOLDER in the checksum
// field; the field is left as it was found. len is held to the buffer.
inline uint32_t lux_packet_checksum(LUX_PACKET *pkt, int len)
{
    return packet_crc(reinterpret_cast<uint8_t *>(pkt), LUX_PACKET_SIZE,
                      offsetof(LUX_PACKET, hdr.checksum), len);
}

inline void lux_packet_init(LuxPacket *p)
{
    p->list.next = &p->list;
    p->list.prev = &p->list;
    p->mark = 1;
    p->addrlen = sizeof(p->addr);
}

} // namespace yakv2

static_assert(sizeof(LUX_HDR) == LUX_HDR_SIZE);
static_assert(offsetof(LUX_HDR, version) == 0);
static_assert(offsetof(LUX_HDR, opaque1) == 1);
static_assert(offsetof(LUX_HDR, opcode) == 2);
static_assert(offsetof(LUX_HDR, size) == 4);
static_assert(offsetof(LUX_HDR, opaque6) == 6);
static_assert(offsetof(LUX_HDR, error_code) == 7);
static_assert(offsetof(LUX_HDR, opaque8) == 8);
static_assert(offsetof(LUX_HDR, checksum) == 12);
static_assert(sizeof(LUX_PACKET) == LUX_PACKET_SIZE);
static_assert(sizeof(((LuxPacket *)nullptr)->addr) == 128);
