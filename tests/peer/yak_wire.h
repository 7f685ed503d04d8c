// SPDX-License-Identifier: MIT
// YAK packets as the reference peer reads and writes them: the packet CRC-32
// and the bytes of a business packet, built and parsed from the peer's own
// code rather than the library's, so that a byte-order slip in one is not
// mirrored in the other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "yakv2/yak/yak.h"

namespace yakv2_tools
{

uint32_t crc32_of(const uint8_t *p, size_t n);
// CRC-32 of a whole packet with the placeholder (least significant byte
// first), or with zeros, in its checksum field.
uint32_t yak_packet_crc(std::vector<uint8_t> &pkt, bool placeholder = true);

// A business packet the peer is about to send, in fields.
struct YakOutPacket {
    uint8_t ver = YAK_BUSINESS_VER_V11;
    uint8_t type = 0;
    uint16_t opcode = 0;
    uint8_t flags = 0;
    uint8_t mgmt_error = 0;
    uint8_t business_error = 0;
    uint16_t tid = 0;
    uint32_t checksum = 0;
    uint32_t total_size = 0;
    uint32_t cursor = 0;
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
    size_t extra = 0; // filler bytes after the payload
};
std::vector<uint8_t> yak_encode(const YakOutPacket &o, bool placeholder = true);

// One business packet from the client, decoded from its wire bytes.
struct PacketSeen {
    uint8_t header[36] = {}; // the first 36 bytes as received
    uint16_t size = 0;       // control header size
    uint8_t ver = 0;
    uint8_t flags = 0;
    uint16_t opcode = 0;
    uint16_t tid = 0;
    uint32_t checksum = 0; // YAKv1.1 transfer checksum
    uint32_t total_size = 0;
    uint32_t cursor = 0;
    uint32_t payload_len = 0;
};

// Decodes a whole business packet (control header and body); `payload`
// points into `pkt`. False when its size cannot hold the business header
// its version names, or the version is neither YAKv1.0 nor YAKv1.1.
bool yak_decode_business(const std::vector<uint8_t> &pkt, PacketSeen &seen,
                         const uint8_t *&payload);

} // namespace yakv2_tools
