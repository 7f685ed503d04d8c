// SPDX-License-Identifier: MIT
// What tshark makes of a capture with the project's dissector, reduced to one
// line per YAK or LUX packet, and the checks shared by the live capture test
// and the test of the kept capture file.
//
// A line names the direction and only the fields that matter for its kind:
//   yak c2s ctrl code=1 minor=1
//   yak c2s PUSH tid=2 opcode=0x0102 cursor=0 total=20000 xsum=1a2b3c4d len=8156 crc=good
//   yak s2c PULL_REPLY tid=2 cursor=8156 total=20000 xsum=1a2b3c4d len=8156 crc=good
//   yak s2c PULL_REPLY tid=2 cursor=0 total=100 xsum=1a2b3c4d len=100 error=0x33 crc=good
//   lux request opcode=0x0007 size=11 error=0x00 to=127.0.0.1 crc=good
//   lux reply opcode=0x000b size=40 error=0x00 from=127.0.0.1 size-mismatch crc=good
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace yakv2_wireshark
{

// One YAK or LUX packet as decoded (or as expected).
struct Pdu {
    std::string proto; // "yak" or "lux"
    int frame = 0;
    int pdus_in_frame = 0; // YAK packets dissected in the same frame
    int segments = 1;      // TCP segments this packet was reassembled from
    std::string src, dst;  // IPv4 addresses
    int src_port = 0, dst_port = 0;
    std::map<std::string, std::string> fields; // "yak.tid" -> "2", first occurrence
    bool expert_bad_checksum = false; // the expert info yak.checksum.bad or lux.checksum.bad
};

// Runs tshark -r on `pcap` with the dissector from the source tree and the
// extra options (for instance {"-o", "yak.tcp_port:20003"}). Fills `error`
// when tshark cannot run or fails.
std::vector<Pdu> decode(const std::string &pcap, const std::vector<std::string> &options,
                        std::string *error);

// The line of a decoded packet, its direction told by the dissector's ports.
std::string line_of(const Pdu &pdu, int yak_port, int lux_port);
std::vector<std::string> lines_of(const std::vector<Pdu> &pdus, const std::string &proto,
                                  int yak_port, int lux_port);

// Lines for expectations, in the same words as line_of.
std::string yak_control_line(bool from_client, int code, int minor);
struct YakLine {
    bool from_client = true;
    int ver = 2; // business header version: 1 YAKv1.0, 2 YAKv1.1
    int flags = 0;
    int tid = 0;
    int opcode = 0;
    uint32_t cursor = 0, total = 0, xsum = 0, len = 0;
    int error = 0; // business error code, shown when set
    bool good = true;
};
std::string yak_business_line(const YakLine &l);
struct LuxLine {
    bool request = true;
    int opcode = 0, size = 0, error = 0;
    std::string peer; // the destination of a request, the source of a reply
    bool good = true;
    bool size_ok = true; // false: the size field disagrees with the datagram (expert info)
};
std::string lux_line(const LuxLine &l);

// The expectations of one capture: the YAK packets on the peer's port in
// order, the LUX datagrams on the default port and those on the other port
// (each sorted, since broadcast replies race).
struct Expected {
    std::vector<std::string> yak;
    std::vector<std::string> lux;
    std::vector<std::string> lux_other;
};
bool write_expected(const std::string &path, const Expected &e);
bool read_expected(const std::string &path, Expected *e);

// Ports the conversations use besides the defaults: the client's leg of the
// YAK relay, and a LUX responder off the default port.
constexpr int kYakPort = 20002;
constexpr int kRelayPort = 20003;
constexpr int kLuxPort = 20002;
constexpr int kLuxOtherPort = 20005;

// The checks on one capture, as gtest assertions.
void check_capture(const std::string &pcap, const Expected &e);

std::string tshark_path(); // empty when tshark is not installed
// Runs argv[0] (a path) with its standard output read into `out`; false
// when it cannot be started. `status` is waitpid's.
bool run_capture(const std::vector<std::string> &argv, std::string *out, int *status);
// Why the source tree's dissector cannot be tested here, or empty.
std::string dissector_unusable();
// True in CI (CI=true) when tshark is missing: install-deps.sh installs it
// there, so its absence is a fault of the machine, not a reason to skip.
bool tshark_required();

// Skips the current test for `reason` unless it is empty; fails it instead
// where tshark_required(), so that it never passes having checked nothing.
#define YAKV2_SKIP_FOR(reason)                                                                     \
    do {                                                                                           \
        const std::string skip_reason_ = (reason);                                                 \
        if (!skip_reason_.empty()) {                                                               \
            if (::yakv2_wireshark::tshark_required())                                              \
                FAIL() << skip_reason_ << " (CI=true)";                                            \
            GTEST_SKIP() << skip_reason_;                                                          \
        }                                                                                          \
    } while (0)

} // namespace yakv2_wireshark
