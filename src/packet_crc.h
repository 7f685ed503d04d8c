// SPDX-License-Identifier: MIT
// The packet checksum of both wire formats: CRC-32 of a packet's first
// bytes with CHECKSUM_PLACEHOLDER standing in its checksum field.
#pragma once

#include <endian.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include "yakv2/checksum.h"

namespace yakv2
{

// CRC-32 of the first len bytes of a packet of `room` bytes whose checksum
// field sits at `field_at`; the field is left as it was found. A length from
// a received header can say more than the buffer holds, so it is held to
// `room` (and a negative one to 0).
inline uint32_t packet_crc(uint8_t *packet, size_t room, size_t field_at, int len)
{
    uint32_t saved;
    memcpy(&saved, packet + field_at, sizeof(saved));
    const uint32_t placeholder = htole32(CHECKSUM_PLACEHOLDER);
    memcpy(packet + field_at, &placeholder, sizeof(placeholder));
    const size_t n =
        len < 0 ? 0 : (static_cast<size_t>(len) > room ? room : static_cast<size_t>(len));
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, packet, static_cast<uInt>(n)));
    memcpy(packet + field_at, &saved, sizeof(saved));
    return crc;
}

} // namespace yakv2
