// SPDX-License-Identifier: MIT
// The dissector on a capture kept in the tree (made by wireshark_capture_test
// with YAKV2_WIRESHARK_FIXTURE=tests/wireshark), against what the peers
// recorded when it was made; and packets no peer sends, made up with
// text2pcap. Needs tshark, not root.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "decode.h"

using namespace yakv2_wireshark;

namespace
{

const std::string kDir = YAKV2_WIRESHARK_FIXTURES;

TEST(WiresharkFixture, DecodeAgreesWithTheRecordedConversations)
{
    YAKV2_SKIP_FOR(dissector_unusable());
    Expected e;
    ASSERT_TRUE(read_expected(kDir + "/conversations.expected", &e));
    ASSERT_FALSE(e.yak.empty());
    check_capture(kDir + "/conversations.pcapng", e);
}

// Packets no peer sends, wrapped in made-up TCP and UDP headers by
// text2pcap: each must be decoded as far as it goes and flagged, never
// raise a Lua error.
using Bytes = std::vector<uint8_t>;

Bytes yak_business(uint8_t minor, uint16_t size, uint8_t ver, size_t body)
{
    // Made whole at once: growing a shorter vector trips a false
    // -Warray-bounds warning of g++ 12 at -O3.
    Bytes p(16 + body, 0);
    const uint8_t head[] = {
        1, minor, 5, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    std::copy(std::begin(head), std::end(head), p.begin());
    if (body >= 2)
        p[17] = ver;
    return p;
}

void hexdump(std::ofstream &out, const Bytes &p)
{
    out << "0000";
    for (uint8_t b : p) {
        char h[4];
        snprintf(h, sizeof(h), " %02x", b);
        out << h;
    }
    out << "\n";
}

// The expert infos raised per packet of `packets` sent to `port` over TCP
// (`tcp`) or UDP, captured whole or (`snap` non-zero) with frames cut to that
// many bytes, and then also a bad checksum; empty when something failed
// (with a gtest failure).
std::vector<std::set<std::string>> experts_of(const std::string &dir, bool tcp,
                                              const std::vector<Bytes> &packets, int snap = 0)
{
    const std::string text = dir + (tcp ? "/tcp.txt" : "/udp.txt");
    const std::string pcap = dir + (tcp ? "/tcp.pcap" : "/udp.pcap");
    {
        std::ofstream out(text);
        for (const Bytes &p : packets)
            hexdump(out, p);
    }
    std::string ignored;
    int status = 0;
    EXPECT_TRUE(run_capture({"/usr/bin/text2pcap", "-q", "-4", "127.0.0.1,127.0.0.1",
                             tcp ? "-T" : "-u", "40000,20002", text, pcap},
                            &ignored, &status));
    EXPECT_EQ(status, 0) << "text2pcap";
    if (snap != 0) {
        EXPECT_TRUE(
            run_capture({"/usr/bin/editcap", "-s", std::to_string(snap), pcap, pcap + ".cut"},
                        &ignored, &status));
        EXPECT_EQ(status, 0) << "editcap";
        std::filesystem::rename(pcap + ".cut", pcap);
    }
    std::string error;
    const std::vector<Pdu> pdus = decode(pcap, {}, &error);
    EXPECT_EQ(error, "");
    std::vector<std::set<std::string>> out;
    for (const Pdu &p : pdus) {
        std::set<std::string> names;
        for (const auto &[name, value] : p.fields)
            if (name.find(".short") != std::string::npos ||
                name.find(".unknown") != std::string::npos ||
                name.find(".mismatch") != std::string::npos ||
                name.find(".too_large") != std::string::npos ||
                name.find(".cut") != std::string::npos)
                names.insert(name);
        // The made-up packets' checksums are wrong; what matters is whether
        // a packet not wholly at hand is judged at all.
        if (p.fields.count(p.proto + ".checksum.status") &&
            p.fields.at(p.proto + ".checksum.status") == "2")
            names.insert("checksum unverified");
        else if (snap != 0 && p.expert_bad_checksum)
            names.insert(p.proto + ".checksum.bad");
        out.push_back(names);
    }
    return out;
}

TEST(WiresharkMalformed, OddPacketsAreFlaggedNotMisread)
{
    YAKV2_SKIP_FOR(dissector_unusable());
    if (access("/usr/bin/text2pcap", X_OK) != 0)
        GTEST_SKIP() << "text2pcap (Debian package wireshark-common) is not installed";
    char tmp[] = "/tmp/yakv2-malformed.XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    const std::string dir = tmp;

    using E = std::set<std::string>;
    // YAK, one segment each: the stream stays in step because every size
    // covers exactly the bytes that follow; the last one announces more
    // than a receiver can hold and is never completed.
    const std::vector<Bytes> yak = {
        yak_business(1, 0, 0, 0),   // no business header at all
        yak_business(1, 1, 2, 1),   // one byte of it
        yak_business(1, 5, 2, 5),   // YAKv1.1 header cut short
        yak_business(0, 7, 1, 7),   // YAKv1.0 header cut short
        yak_business(1, 20, 3, 20), // unknown version: read as YAKv1.1
        yak_business(0, 8, 9, 8),   // unknown version: read as YAKv1.0
        {1, 1, 6, 0},               // a control packet
        yak_business(1, 9000, 2, 9000),
        // Announcing far more than follows: flagged at its header, and the
        // packets after it are still decoded rather than swallowed.
        yak_business(1, 60000, 2, 20),
        {1, 1, 6, 0},
        yak_business(1, 0, 0, 0),
    };
    const E too_large = {"yak.size.too_large", "checksum unverified"};
    EXPECT_EQ(experts_of(dir, true, yak), (std::vector<E>{{"yak.size.short"},
                                                          {"yak.size.short"},
                                                          {"yak.size.short"},
                                                          {"yak.size.short"},
                                                          {"yak.ver.unknown"},
                                                          {"yak.ver.unknown"},
                                                          {},
                                                          too_large,
                                                          too_large,
                                                          {},
                                                          {"yak.size.short"}}));

    const std::vector<Bytes> lux = {
        Bytes(1, 2),
        Bytes(15, 2),
        {2, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       // header alone, size 0
        {2, 0, 0, 7, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, // size 5, two bytes follow
    };
    EXPECT_EQ(experts_of(dir, false, lux),
              (std::vector<E>{{"lux.short"}, {"lux.short"}, {}, {"lux.size.mismatch"}}));

    // Datagrams cut by the capture's snap length (100 bytes of the frame: 58
    // of the LUX datagram): what is missing is neither a bad checksum nor a
    // wrong size. A datagram that fits is still judged.
    Bytes long_one = {2, 0, 0, 7, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    long_one.resize(16 + 200, 0x5a);
    EXPECT_EQ(experts_of(dir, false, {long_one, lux[3]}, 100),
              (std::vector<E>{{"lux.cut", "checksum unverified"},
                              {"lux.size.mismatch", "lux.checksum.bad"}}));
    std::filesystem::remove_all(dir);
}

} // namespace
