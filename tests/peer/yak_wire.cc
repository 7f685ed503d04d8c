// SPDX-License-Identifier: MIT
#include "yak_wire.h"

#include <string.h>
#include <zlib.h>

#include "be_bytes.h"
#include "yakv2/checksum.h"

namespace yakv2_tools
{

uint32_t crc32_of(const uint8_t *p, size_t n)
{
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

uint32_t yak_packet_crc(std::vector<uint8_t> &pkt, bool placeholder)
{
    uint8_t saved[4];
    memcpy(saved, &pkt[12], 4);
    const uint32_t ph = placeholder ? CHECKSUM_PLACEHOLDER : 0;
    for (int i = 0; i < 4; i++)
        pkt[12 + i] = static_cast<uint8_t>(ph >> (8 * i));
    const uint32_t crc = crc32_of(pkt.data(), pkt.size());
    memcpy(&pkt[12], saved, 4);
    return crc;
}

std::vector<uint8_t> yak_encode(const YakOutPacket &o, bool placeholder)
{
    const size_t hdr =
        o.ver == YAK_BUSINESS_VER_V10 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE;
    std::vector<uint8_t> pkt(YAK_CTRL_HDR_SIZE + hdr, 0);
    pkt[0] = 1;
    pkt[1] = o.ver == YAK_BUSINESS_VER_V10 ? 0 : 1;
    pkt[2] = YAK_CODE_BUSINESS;
    put_be16(&pkt[4], static_cast<uint16_t>(hdr + o.payload_len + o.extra));
    pkt[7] = o.mgmt_error;
    pkt[16] = o.type;
    pkt[17] = o.ver;
    // The opcode goes least significant byte first.
    pkt[18] = static_cast<uint8_t>(o.opcode);
    pkt[19] = static_cast<uint8_t>(o.opcode >> 8);
    pkt[20] = o.flags;
    pkt[21] = o.business_error;
    put_be16(&pkt[22], o.tid);
    if (hdr == YAK_BUSINESS_HDR_SIZE) {
        put_be32(&pkt[24], o.checksum);
        put_be32(&pkt[28], o.total_size);
        put_be32(&pkt[32], o.cursor);
    }
    pkt.insert(pkt.end(), o.payload, o.payload + o.payload_len);
    pkt.insert(pkt.end(), o.extra, 'X');
    put_be32(&pkt[12], yak_packet_crc(pkt, placeholder));
    return pkt;
}

bool yak_decode_business(const std::vector<uint8_t> &pkt, PacketSeen &seen, const uint8_t *&payload)
{
    memcpy(seen.header, pkt.data(), pkt.size() < 36 ? pkt.size() : 36);
    seen.size = get_be16(&pkt[4]);
    const uint8_t *b = pkt.data() + YAK_CTRL_HDR_SIZE;
    seen.ver = seen.size >= 2 ? b[1] : 0;
    const size_t hdr =
        seen.ver == YAK_BUSINESS_VER_V10 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE;
    if (seen.size < hdr || (seen.ver != YAK_BUSINESS_VER_V10 && seen.ver != YAK_BUSINESS_VER_V11))
        return false;
    seen.opcode = static_cast<uint16_t>(b[2] | b[3] << 8);
    seen.flags = b[4];
    seen.tid = get_be16(b + 6);
    if (hdr == YAK_BUSINESS_HDR_SIZE) {
        seen.checksum = get_be32(b + 8);
        seen.total_size = get_be32(b + 12);
        seen.cursor = get_be32(b + 16);
    }
    seen.payload_len = static_cast<uint32_t>(seen.size - hdr);
    payload = b + hdr;
    return true;
}

} // namespace yakv2_tools
