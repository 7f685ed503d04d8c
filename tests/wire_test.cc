// SPDX-License-Identifier: MIT
// YAK and LUX headers: byte order on the wire and checksums, checked
// against wire images written out by hand.
#include <string.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <vector>

#include "lux/wire.h"
#include "yak/wire.h"

namespace
{

using namespace yakv2;

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// The bytes of a number as this machine stores it.
std::vector<uint8_t> host_order(uint32_t v)
{
    return bytes_of(&v, sizeof(v));
}

uint32_t crc_of(const std::vector<uint8_t> &b)
{
    return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// A YAKv1.1 business packet in host order with every multi-byte field set.
YAK_PACKET host_packet()
{
    YAK_PACKET p;
    memset(&p, 0, sizeof(p));
    yak_ctrl_hdr_init(&p.ctrl_hdr, YAK_VERSION_1_1, YAK_CODE_BUSINESS);
    p.ctrl_hdr.size = 0x0102;
    p.ctrl_hdr.reserved3 = 0x03040506;
    p.ctrl_hdr.checksum = 0x0708090a;
    p.business_hdr.type = 0x11;
    p.business_hdr.ver = YAK_BUSINESS_VER_V11;
    p.business_hdr.opcode = yak_opcode_reversed(0x0102);
    p.business_hdr.flags = YAK_FLAG_PUSH;
    p.business_hdr.tid = 0x0102;
    p.business_hdr.checksum = 0x0b0c0d0e;
    p.business_hdr.total_size = 0x0f101112;
    p.business_hdr.cursor = 0x13141516;
    return p;
}

} // namespace

TEST(YakWire, FieldsTravelBigEndianExceptOpcode)
{
    struct Case {
        const char *field;
        size_t offset;
        std::vector<uint8_t> v11, v10;
    };
    // In YAKv1.0 the YAKv1.1-only fields are not converted: they go out in
    // the sender's own order (least significant byte first on the usual
    // little-endian devices).
    const Case cases[] = {
        {"ctrl size", 4, {0x01, 0x02}, {0x01, 0x02}},
        {"reserved3", 8, {0x03, 0x04, 0x05, 0x06}, {0x03, 0x04, 0x05, 0x06}},
        {"ctrl checksum", 12, {0x07, 0x08, 0x09, 0x0a}, {0x07, 0x08, 0x09, 0x0a}},
        {"opcode 0x0102", 18, {0x02, 0x01}, {0x02, 0x01}},
        {"tid", 22, {0x01, 0x02}, {0x01, 0x02}},
        {"business checksum", 24, {0x0b, 0x0c, 0x0d, 0x0e}, host_order(0x0b0c0d0e)},
        {"total_size", 28, {0x0f, 0x10, 0x11, 0x12}, host_order(0x0f101112)},
        {"cursor", 32, {0x13, 0x14, 0x15, 0x16}, host_order(0x13141516)},
        {"single bytes", 0, {0x01, 0x01, 0x05, 0x00}, {0x01, 0x01, 0x05, 0x00}},
        {"type, ver", 16, {0x11, 0x02}, {0x11, 0x02}},
        {"flags", 20, {0x02}, {0x02}},
    };
    YAK_PACKET v11 = host_packet(), v10 = host_packet();
    yak_packet_swap(&v11, YAK_VERSION_1_1);
    yak_packet_swap(&v10, YAK_VERSION_1_0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(bytes_of(yak_packet_bytes(&v11) + c.offset, c.v11.size()), c.v11);
        EXPECT_EQ(bytes_of(yak_packet_bytes(&v10) + c.offset, c.v10.size()), c.v10);
    }
}

TEST(YakWire, SwapTwiceRestoresAndOtherVersionsAreLeftAlone)
{
    // A big-endian host already holds every field in wire order.
    const bool host_is_wire_order = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    const YAK_PACKET orig = host_packet();
    for (uint32_t version : {0u, 1u, 2u, 255u}) {
        SCOPED_TRACE(version);
        YAK_PACKET p = orig;
        yak_packet_swap(&p, version);
        EXPECT_EQ(memcmp(&p, &orig, sizeof(p)) == 0, version > 1 || host_is_wire_order);
        yak_packet_swap(&p, version);
        EXPECT_EQ(memcmp(&p, &orig, sizeof(p)), 0);
    }
}

TEST(YakWire, Sizes)
{
    YAK_PACKET p;
    memset(&p, 0, sizeof(p));
    struct Case {
        const char *name;
        uint8_t code;
        uint16_t size;
        int wire_size;
    };
    const Case cases[] = {
        {"empty YAKv1.1 business", YAK_CODE_BUSINESS, 20, 36},
        {"empty YAKv1.0 business", YAK_CODE_BUSINESS, 8, 24},
        {"full YAKv1.1 business", YAK_CODE_BUSINESS, 20 + YAK_MAX_PAYLOAD, 8192},
        {"association request", YAK_CODE_ASSOC_REQUEST, 0x1234, 4},
        {"disassociation", YAK_CODE_DISASSOC, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        p.ctrl_hdr.code = c.code;
        p.ctrl_hdr.size = c.size;
        EXPECT_EQ(yak_packet_get_size(&p, false), c.wire_size);
    }
    // A header still in wire order is read most significant byte first.
    const uint8_t wire_size[2] = {0x01, 0x02};
    p.ctrl_hdr.code = YAK_CODE_BUSINESS;
    memcpy(&p.ctrl_hdr.size, wire_size, sizeof(wire_size));
    EXPECT_EQ(yak_packet_get_size(&p, true), 16 + 0x0102);
    p.ctrl_hdr.size = 25;
    EXPECT_EQ(yak_packet_get_payload_size(&p, YAK_VERSION_1_1), 5);
    EXPECT_EQ(yak_packet_get_payload_size(&p, YAK_VERSION_1_0), 17);
}

TEST(YakWire, AssociationRequestIsFourBytes)
{
    YAK_PACKET p;
    memset(&p, 0xee, sizeof(p));
    for (uint32_t version : {0u, 1u, 0x101u}) {
        yak_ctrl_hdr_init(&p.ctrl_hdr, version, YAK_CODE_ASSOC_REQUEST);
        EXPECT_EQ(bytes_of(&p, 4), (std::vector<uint8_t>{1, uint8_t(version & 0xff), 1, 0}));
        EXPECT_EQ(yak_packet_get_size(&p, false), 4);
    }
}

// An empty YAKv1.1 request, opcode 0x0102, tid 7, as it goes on the wire.
TEST(YakWire, ChecksumOfAKnownPacket)
{
    YAK_PACKET p;
    memset(&p, 0, sizeof(p));
    yak_ctrl_hdr_init(&p.ctrl_hdr, YAK_VERSION_1_1, YAK_CODE_BUSINESS);
    p.ctrl_hdr.size = YAK_BUSINESS_HDR_SIZE;
    p.business_hdr.ver = YAK_BUSINESS_VER_V11;
    p.business_hdr.opcode = yak_opcode_reversed(0x0102);
    p.business_hdr.flags = YAK_FLAG_PUSH;
    p.business_hdr.tid = 7;
    const int len = yak_packet_get_size(&p, false);
    yak_packet_swap(&p, YAK_VERSION_1_1);
    p.ctrl_hdr.checksum = 0x12345678; // whatever was there before
    const uint32_t crc = yak_packet_calc_checksum(&p, len);
    EXPECT_EQ(p.ctrl_hdr.checksum, 0x12345678u) << "the field is left as found";
    EXPECT_EQ(yak_packet_calc_checksum(&p, len), crc);

    std::vector<uint8_t> with_placeholder = {
        0x01, 0x01, 0x05, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x32, 0x4b, 0x41, 0x59, // CHECKSUM_PLACEHOLDER, least significant byte first
        0x00, 0x02, 0x02, 0x01, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(len, 36);
    EXPECT_EQ(crc, crc_of(with_placeholder));
    EXPECT_EQ(crc, 0xac7c73a9u);

    yak_packet_set_checksum(&p, crc);
    std::vector<uint8_t> wire = with_placeholder;
    wire[12] = 0xac, wire[13] = 0x7c, wire[14] = 0x73, wire[15] = 0xa9;
    EXPECT_EQ(bytes_of(&p, 36), wire);

    // A sender that hashed another value in the field does not match.
    with_placeholder[12] = with_placeholder[13] = with_placeholder[14] = with_placeholder[15] = 0;
    EXPECT_NE(crc_of(with_placeholder), crc);
}

// A 3-byte request, opcode 0x0102, opaque8 0x03040506, built in the
// client's order: fields in host order, swap, checksum, store big-endian.
TEST(LuxWire, KnownDatagramAndItsChecksum)
{
    LUX_PACKET pkt;
    memset(&pkt, 0, sizeof(pkt));
    lux_hdr_init(&pkt.hdr);
    pkt.hdr.opcode = 0x0102;
    pkt.hdr.size = 3;
    pkt.hdr.opaque8 = 0x03040506;
    memcpy(pkt.payload, "abc", 3);
    lux_hdr_swap(&pkt.hdr);
    const int len = LUX_HDR_SIZE + 3;
    pkt.hdr.checksum = 0xaabbccdd;
    const uint32_t crc = lux_packet_checksum(&pkt, len);
    EXPECT_EQ(pkt.hdr.checksum, 0xaabbccddu);
    EXPECT_EQ(lux_packet_checksum(&pkt, len), crc);
    pkt.hdr.checksum = htobe32(crc);

    const std::vector<uint8_t> with_placeholder = {0x02, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00,
                                                   0x00, 0x03, 0x04, 0x05, 0x06, 0x32, 0x4b,
                                                   0x41, 0x59, 'a',  'b',  'c'};
    EXPECT_EQ(crc, crc_of(with_placeholder));
    EXPECT_EQ(crc, 0x8dba6903u);
    std::vector<uint8_t> wire = with_placeholder;
    wire[12] = 0x8d, wire[13] = 0xba, wire[14] = 0x69, wire[15] = 0x03;
    EXPECT_EQ(bytes_of(&pkt, len), wire);

    // The receiver's check: any changed byte outside the checksum field fails it.
    for (int i = 0; i < len; i++) {
        if (i >= 12 && i < 16)
            continue;
        SCOPED_TRACE(i);
        LUX_PACKET rx = pkt;
        reinterpret_cast<uint8_t *>(&rx)[i] ^= 0x01;
        const uint32_t computed = lux_packet_checksum(&rx, len);
        lux_hdr_swap(&rx.hdr);
        EXPECT_NE(rx.hdr.checksum, computed);
    }
    LUX_PACKET rx = pkt;
    const uint32_t computed = lux_packet_checksum(&rx, len);
    lux_hdr_swap(&rx.hdr);
    EXPECT_EQ(rx.hdr.checksum, computed);
    EXPECT_EQ(rx.hdr.opcode, 0x0102);
    EXPECT_EQ(rx.hdr.size, 3);
    EXPECT_EQ(rx.hdr.opaque8, 0x03040506u);
}

// Every multi-byte field travels most significant byte first; the single
// bytes stay where they are.
TEST(LuxWire, SwapGivesTheWireImageAndSwapsBack)
{
    LUX_HDR h;
    h.version = 0x01;
    h.opaque1 = 0x02;
    h.opcode = 0x0304;
    h.size = 0x0506;
    h.opaque6 = 0x07;
    h.error_code = 0x08;
    h.opaque8 = 0x090a0b0c;
    h.checksum = 0x0d0e0f10;
    const LUX_HDR orig = h;
    lux_hdr_swap(&h);
    std::vector<uint8_t> wire(16);
    for (size_t i = 0; i < wire.size(); i++)
        wire[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(bytes_of(&h, sizeof(h)), wire);
    lux_hdr_swap(&h);
    EXPECT_EQ(memcmp(&h, &orig, sizeof(h)), 0);
}

// A length taken from a hostile header never makes the checksum read past
// the packet buffer (the sanitizer build would report it).
TEST(Wire, ChecksumLengthIsHeldToTheBuffer)
{
    YAK_PACKET *yak = new YAK_PACKET();
    LUX_PACKET *lux = new LUX_PACKET();
    EXPECT_EQ(yak_packet_calc_checksum(yak, 16 + 65535), yak_packet_calc_checksum(yak, 8192));
    EXPECT_EQ(lux_packet_checksum(lux, 65535), lux_packet_checksum(lux, 1024));
    EXPECT_EQ(yak_packet_calc_checksum(yak, -1), yak_packet_calc_checksum(yak, 0));
    delete yak;
    delete lux;
}
