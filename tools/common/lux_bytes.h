// SPDX-License-Identifier: MIT
// The LUX header read from bytes, and a datagram's CRC-32, for the
// responder and the lux tool.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <yakv2/checksum.h>
#include <yakv2/lux/lux.h>

#include "be_bytes.h"

namespace yakv2_tools
{

// CRC-32 of a datagram (len >= LUX_HDR_SIZE) with the placeholder, least
// significant byte first, in its checksum field.
inline uint32_t lux_datagram_crc(const uint8_t *data, size_t len)
{
    uint8_t head[LUX_HDR_SIZE];
    memcpy(head, data, LUX_HDR_SIZE);
    for (int i = 0; i < 4; i++)
        head[12 + i] = static_cast<uint8_t>(CHECKSUM_PLACEHOLDER >> (8 * i));
    uLong crc = crc32(0L, head, LUX_HDR_SIZE);
    crc = crc32(crc, data + LUX_HDR_SIZE, static_cast<uInt>(len - LUX_HDR_SIZE));
    return static_cast<uint32_t>(crc);
}

// The header in host byte order, and whether the datagram's CRC-32 agrees
// with it. False when the datagram is shorter than a header.
inline bool lux_header_parse(const uint8_t *data, size_t len, LUX_HDR &hdr, bool &checksum_ok)
{
    if (len < LUX_HDR_SIZE)
        return false;
    hdr.version = data[0];
    hdr.opaque1 = data[1];
    hdr.opcode = get_be16(data + 2);
    hdr.size = get_be16(data + 4);
    hdr.opaque6 = data[6];
    hdr.error_code = data[7];
    hdr.opaque8 = get_be32(data + 8);
    hdr.checksum = get_be32(data + 12);
    checksum_ok = lux_datagram_crc(data, len) == hdr.checksum;
    return true;
}

} // namespace yakv2_tools
