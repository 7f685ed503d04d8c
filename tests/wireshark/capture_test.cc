// SPDX-License-Identifier: MIT
// Captures real YAK and LUX conversations between the tools (yak, lux) and
// the reference peers on the sandbox's loopback with dumpcap, and checks what
// the dissector makes of them against what the peers recorded: transaction IDs, cursors, sizes,
// transfer checksums, and which packet carried a bad checksum.
//
// Loopback is set to a 1500-byte MTU without offloads so that TCP cuts every
// full YAK packet into several segments; the client reaches the YAK peer
// through a small relay (port 20003 to 20002) that holds the client's
// association confirmation until its next packet, so that one segment
// towards the peer carries two YAK packets.
//
// YAKV2_WIRESHARK_FIXTURE=DIR keeps the capture and its expectations as
// DIR/conversations.pcapng and DIR/conversations.expected, the fixture of
// wireshark_fixture_test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "capture.h"
#include "decode.h"
#include "lux_responder.h"
#include "yak_peer.h"
#include "yakv2/yak/yak.h"

extern char **environ;

using namespace yakv2_wireshark;

namespace
{

using Bytes = std::vector<uint8_t>;

uint32_t crc_of(const Bytes &b)
{
    return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP relay from the client's port to the peer's. Bytes pass unchanged
// except that a client read holding just an association confirmation (a
// 4-byte control packet with code 2) is kept back and sent with the next.
class Relay
{
  public:
    bool start(uint16_t listen_port, uint16_t peer_port)
    {
        peer_port_ = peer_port;
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        const sockaddr_in a = loopback(listen_port);
        if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) < 0 ||
            listen(listen_fd_, 4) < 0 || pipe2(stop_, O_CLOEXEC) < 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~Relay()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_fd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }

  private:
    void run()
    {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno == EINTR)
                continue;
            if (p[1].revents)
                return;
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback(peer_port_);
            if (connect(peer, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0)
                serve(client, peer); // one conversation at a time
            close(peer);
            close(client);
        }
    }

    static bool send_all(int fd, const uint8_t *p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void serve(int client, int peer)
    {
        const int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Bytes held;
        uint8_t buf[16384];
        for (;;) {
            pollfd p[3] = {{client, POLLIN, 0}, {peer, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[2].revents)
                return;
            for (int side = 0; side < 2; ++side) {
                if (!p[side].revents)
                    continue;
                const int from = side == 0 ? client : peer;
                const ssize_t n = recv(from, buf, sizeof(buf), 0);
                if (n <= 0) {
                    if (!held.empty())
                        send_all(peer, held.data(), held.size());
                    return;
                }
                if (side == 1) {
                    if (!send_all(client, buf, static_cast<size_t>(n)))
                        return;
                    continue;
                }
                held.insert(held.end(), buf, buf + n);
                if (held.size() == 4 && held[2] == YAK_CODE_ASSOC_RESPONSE)
                    continue;
                if (!send_all(peer, held.data(), held.size()))
                    return;
                held.clear();
            }
        }
    }

    uint16_t peer_port_ = 0;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// dumpcap writing the loopback traffic of the test's ports to a file.
class Dumpcap
{
  public:
    bool start(const std::string &file, const std::string &log)
    {
        const std::string filter =
            "tcp port 20002 or tcp port 20003 or udp port 20002 or udp port 20005 or udp port 9";
        const char *argv[] = {"/usr/bin/dumpcap", "-i", "lo",         "-f",
                              filter.c_str(),     "-w", file.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc =
            posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return false;
        // dumpcap says "Capturing on" before a loaded machine has it taking
        // packets: until a probe to the discard port reaches the file, the
        // conversations would go unseen.
        if (!poll_for(log, "Capturing on"))
            return false;
        const std::string probe = "yakv2-capture-start";
        for (int i = 0; i < 150; ++i) {
            send_to_discard(probe);
            if (poll_for(file, probe, 2))
                return true;
        }
        return false;
    }

    // One datagram to udp port 9 on loopback, which the filter takes and no
    // conversation uses.
    static void send_to_discard(const std::string &text)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in discard{};
        discard.sin_family = AF_INET;
        discard.sin_port = htons(9);
        discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&discard),
               sizeof(discard));
        close(fd);
    }

    // Stops once `marker` has reached the file: everything sent before it
    // is there too.
    bool stop(const std::string &file, const std::string &marker)
    {
        const bool seen = poll_for(file, marker);
        kill(pid_, SIGINT);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return seen && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    static bool poll_for(const std::string &file, const std::string &text, int tries = 300)
    {
        for (int i = 0; i < tries; ++i) {
            if (yakv2_test::read_file(file).find(text) != std::string::npos)
                return true;
            usleep(50 * 1000);
        }
        return false;
    }
    pid_t pid_ = -1;
};

constexpr uint16_t kV11Opcode = 0x0102;
constexpr uint16_t kV10Opcode = 0x0010;

// The faults the peers are told to commit, by the opcode of the request
// whose reply they spoil. YAK: the reply packet (from 0) that is spoiled.
struct YakFault {
    uint16_t opcode;
    yak_peer::FaultKind kind;
    int packet;
    uint32_t value;
};
constexpr YakFault kYakChecksum = {0x0103, yak_peer::FaultKind::bad_checksum, 1, 0};
constexpr YakFault kYakError = {0x0104, yak_peer::FaultKind::business_error, 0, 0x33};

constexpr uint16_t kLuxUnicast = 0x0007, kLuxBroadcast = 0x0008, kLuxOther = 0x000a;
struct LuxSpoil {
    uint16_t opcode;
    yakv2_test::LuxFault fault;
};
const LuxSpoil kLuxSpoils[] = {
    {0x0009, {.bad_checksum = true}},
    {0x000b, {.size = 40}},
    {0x000c, {.error_code = 0x44}},
};

struct Conversation {
    int version;  // 1 YAKv1.1, 0 YAKv1.0
    int requests; // including the token request
};

// The tools as clients. Each returns the tool's exit status (-1 when it
// could not run); `out` gets what it printed.
int tool(std::vector<std::string> argv, std::string *out = nullptr)
{
    // A cross build's tools run under its emulator (qemu-ARCH-static -L SYSROOT).
    if (const char *emulator = getenv("YAKV2_EMULATOR")) {
        std::vector<std::string> words;
        std::istringstream in(emulator);
        for (std::string w; in >> w;)
            words.push_back(w);
        argv.insert(argv.begin(), words.begin(), words.end());
    }
    std::string text;
    int status = 0;
    if (!run_capture(argv, &text, &status) || !WIFEXITED(status))
        return -1;
    if (out)
        *out = text;
    return WEXITSTATUS(status);
}

std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        h += b;
    }
    return h;
}

// One `yak request` through the relay; true when the tool's exit status and
// (on success) the echoed reply are as expected.
bool yak_tool(const std::string &dir, const char *protocol, uint16_t opcode, const Bytes &payload,
              bool expect_success)
{
    const std::string in = dir + "/request", out = dir + "/reply";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(payload.data()),
                static_cast<std::streamsize>(payload.size()));
    }
    const int rc =
        tool({YAKV2_YAK_TOOL, "-H", "127.0.0.1", "-p", std::to_string(kRelayPort), "-P", protocol,
              "-t", "5", "--no-progress", "request", std::to_string(opcode), "-i", in, "-o", out});
    // A spoiled reply fails the exchange (1); an error code in it is its own
    // status (5).
    if (!expect_success)
        return rc == 1 || rc == 5;
    const std::string reply = yakv2_test::read_file(out);
    return rc == 0 && reply == std::string(payload.begin(), payload.end());
}

// One `lux` exchange; the number of valid replies it reported (-1: failed).
// The tool waits for a valid reply until its time-out, and after a broadcast
// for its wait: both are kept short, as every reply here comes at once.
int lux_tool(const char *host, int port, uint16_t opcode, const std::string &text)
{
    std::string out;
    const int rc = tool({YAKV2_LUX_TOOL, "-H", host, "-p", std::to_string(port), "-t", "1", "-w",
                         "1", "--json", "-d", hex(text), std::to_string(opcode)},
                        &out);
    // No valid reply: refused ones (1) or error codes only (5).
    if (rc != 0)
        return rc == 1 || rc == 5 ? 0 : -1;
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// The YAK packets of the peer's leg, from what the peer recorded: each
// client packet, then the reply the protocol has it answered with.
std::vector<std::string> expected_yak(const std::vector<Conversation> &convs,
                                      const std::vector<uint8_t> &controls,
                                      const std::vector<yak_peer::RequestSeen> &requests,
                                      const Bytes &token, std::string *why)
{
    std::vector<std::string> out;
    size_t ci = 0, ri = 0;
    for (const Conversation &conv : convs) {
        if (ci + 3 > controls.size() || controls[ci] != YAK_CODE_ASSOC_REQUEST ||
            controls[ci + 1] != YAK_CODE_ASSOC_RESPONSE || controls[ci + 2] != YAK_CODE_DISASSOC) {
            *why = "the peer did not record an association, confirmation and disassociation";
            return out;
        }
        ci += 3;
        out.push_back(yak_control_line(true, YAK_CODE_ASSOC_REQUEST, conv.version));
        out.push_back(yak_control_line(false, YAK_CODE_ASSOC_RESPONSE, conv.version));
        out.push_back(yak_control_line(true, YAK_CODE_ASSOC_RESPONSE, conv.version));
        for (int k = 0; k < conv.requests; ++k, ++ri) {
            if (ri >= requests.size()) {
                *why = "the peer recorded fewer requests";
                return out;
            }
            const yak_peer::RequestSeen &r = requests[ri];
            const Bytes &reply_bytes = r.request.opcode == 1 ? token : r.request.payload;
            const uint32_t size = static_cast<uint32_t>(reply_bytes.size());
            int replies = 0;
            for (const yak_peer::PacketSeen &p : r.packets) {
                YakLine c;
                c.ver = p.ver;
                c.flags = p.flags;
                c.tid = p.tid;
                c.opcode = p.opcode;
                c.cursor = p.cursor;
                c.total = p.total_size;
                c.xsum = p.checksum;
                c.len = p.payload_len;
                out.push_back(yak_business_line(c));

                YakLine s;
                s.from_client = false;
                s.ver = p.ver;
                s.tid = p.tid;
                s.opcode = p.opcode;
                for (const YakFault &f : {kYakChecksum, kYakError}) {
                    if (f.opcode != r.request.opcode || f.packet != replies)
                        continue;
                    if (f.kind == yak_peer::FaultKind::bad_checksum)
                        s.good = false;
                    else
                        s.error = static_cast<int>(f.value);
                }
                replies++;
                if (p.ver == YAK_BUSINESS_VER_V10) {
                    s.len = size;
                    out.push_back(yak_business_line(s));
                    continue;
                }
                if (p.flags == YAK_FLAG_PUSH && p.cursor + p.payload_len < p.total_size) {
                    s.flags = YAK_FLAG_PUSH_REPLY;
                    s.cursor = p.cursor + p.payload_len;
                } else {
                    const uint32_t at = p.flags == YAK_FLAG_PULL ? p.cursor : 0;
                    s.flags = YAK_FLAG_PULL_REPLY;
                    s.cursor = at;
                    s.total = size;
                    s.xsum = crc_of(reply_bytes);
                    s.len = std::min<uint32_t>(size - at, YAK_MAX_PAYLOAD);
                }
                out.push_back(yak_business_line(s));
            }
        }
        out.push_back(yak_control_line(true, YAK_CODE_DISASSOC, conv.version));
    }
    return out;
}

// The LUX datagrams, from what the responders recorded: each request once
// (a broadcast reaches several), and each responder's echo.
std::vector<std::string>
expected_lux(const std::vector<std::pair<std::string, std::vector<yakv2_test::LuxRequest>>> &seen)
{
    std::vector<std::string> out;
    for (const auto &[host, requests] : seen) {
        for (const yakv2_test::LuxRequest &q : requests) {
            LuxLine l;
            l.opcode = q.hdr.opcode;
            l.size = q.hdr.size;
            l.error = q.hdr.error_code;
            l.peer = q.broadcast ? "255.255.255.255" : host;
            l.good = q.valid;
            out.push_back(lux_line(l));
            if (!q.valid)
                continue;
            LuxLine r;
            r.request = false;
            r.opcode = q.hdr.opcode;
            r.size = static_cast<int>(q.payload.size());
            r.peer = host;
            for (const LuxSpoil &spoil : kLuxSpoils) {
                if (spoil.opcode != q.hdr.opcode)
                    continue;
                r.good = !spoil.fault.bad_checksum;
                if (spoil.fault.size) {
                    r.size = *spoil.fault.size;
                    r.size_ok = false;
                }
                r.error = spoil.fault.error_code.value_or(0);
            }
            out.push_back(lux_line(r));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

class CaptureTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (!yakv2_test::in_sandbox()) {
            skip_ = "needs the test sandbox (root, private network namespace)";
            return;
        }
        skip_ = dissector_unusable();
        if (!skip_.empty())
            return;
        capture();
    }

    static void capture()
    {
        const char *keep = getenv("YAKV2_WIRESHARK_FIXTURE");
        if (keep && *keep) {
            dir_ = keep;
        } else {
            char tmp[] = "/tmp/yakv2-capture.XXXXXX";
            if (!mkdtemp(tmp)) {
                problem_ = "cannot make a temporary directory";
                return;
            }
            dir_ = tmp;
            remove_dir_ = true;
        }
        pcap_ = dir_ + "/conversations.pcapng";
        for (const char *cmd : {"ip link set lo mtu 1500 gso_max_segs 1 gso_max_size 1500",
                                "ip route replace 255.255.255.255/32 dev lo src 127.0.0.1"}) {
            if (system(cmd) != 0) {
                problem_ = std::string("cannot run: ") + cmd;
                return;
            }
        }
        Dumpcap dumpcap;
        if (!dumpcap.start(pcap_, dir_ + "/dumpcap.log")) {
            problem_ = "dumpcap did not start capturing; see " + dir_ + "/dumpcap.log";
            return;
        }
        const Bytes token = yak_peer::pattern(32, 0x70);
        yak_peer::Options po;
        po.token = token;
        yak_peer::Peer peer(po);
        Relay relay;
        yakv2_test::LuxResponder::Options a, b, other;
        a.broadcast = b.broadcast = "255.255.255.255";
        b.host = "127.0.0.2";
        other.port = kLuxOtherPort;
        yakv2_test::LuxResponder lux_a(a), lux_b(b), lux_other(other);
        if (!peer.start() || !relay.start(kRelayPort, kYakPort) || !lux_a.error().empty() ||
            !lux_b.error().empty() || !lux_other.error().empty()) {
            problem_ = "cannot start the peers";
            return;
        }

        // Through the tools: a multi-chunk YAKv1.1 transfer each way, a
        // YAKv1.0 round trip, then requests whose replies the peer spoils.
        results_.push_back(yak_tool(dir_, "1.1", kV11Opcode, yak_peer::pattern(20000, 5), true));
        const std::string hello = "hello over YAKv1.0";
        results_.push_back(
            yak_tool(dir_, "1.0", kV10Opcode, Bytes(hello.begin(), hello.end()), true));
        // The spoiled replies: a bad checksum on the first PULL reply of a
        // two-chunk request, a business error code on a one-chunk one.
        for (const auto &[f, size] : {std::pair{kYakChecksum, 10000}, std::pair{kYakError, 100}}) {
            peer.set_fault({f.kind, f.opcode, f.packet, f.value});
            results_.push_back(
                yak_tool(dir_, "1.1", f.opcode, yak_peer::pattern(size, f.opcode), false));
        }
        const std::vector<Conversation> convs = {{1, 2}, {0, 1}, {1, 2}, {1, 2}};

        // LUX: unicast, broadcast answered by two responders, a reply with a
        // bad checksum, and one exchange off the default port.
        results_.push_back(lux_tool("127.0.0.1", kLuxPort, kLuxUnicast, "lux unicast") == 1);
        results_.push_back(lux_tool("255.255.255.255", kLuxPort, kLuxBroadcast, "anyone?") == 2);
        for (const LuxSpoil &spoil : kLuxSpoils) {
            lux_a.push_fault(spoil.fault);
            results_.push_back(lux_tool("127.0.0.1", kLuxPort, spoil.opcode, "spoil it") == 0);
        }
        results_.push_back(lux_tool("127.0.0.1", kLuxOtherPort, kLuxOther, "elsewhere") == 1);

        const std::string marker = "yakv2-capture-end";
        Dumpcap::send_to_discard(marker);
        if (!dumpcap.stop(pcap_, marker)) {
            problem_ = "the capture did not complete";
            return;
        }

        std::string why;
        expected_.yak = expected_yak(convs, peer.controls(), peer.requests(), token, &why);
        expected_.lux =
            expected_lux({{"127.0.0.1", lux_a.received()}, {"127.0.0.2", lux_b.received()}});
        expected_.lux_other = expected_lux({{"127.0.0.1", lux_other.received()}});
        if (!why.empty()) {
            problem_ = why;
            return;
        }
        if (keep && *keep && !write_expected(dir_ + "/conversations.expected", expected_))
            problem_ = "cannot write the expectations";
    }

    static void TearDownTestSuite()
    {
        if (remove_dir_ && !::testing::UnitTest::GetInstance()->Failed())
            std::filesystem::remove_all(dir_);
    }

    void SetUp() override
    {
        YAKV2_SKIP_FOR(skip_);
        ASSERT_EQ(problem_, "");
    }

    static inline std::string skip_, problem_, dir_, pcap_;
    static inline bool remove_dir_ = false;
    static inline std::vector<bool> results_;
    static inline Expected expected_;
};

TEST_F(CaptureTest, ConversationsEndedAsTheirFaultsSay)
{
    EXPECT_EQ(results_, std::vector<bool>(10, true));
}

TEST_F(CaptureTest, DecodeAgreesWithWhatThePeersRecorded)
{
    ASSERT_FALSE(expected_.yak.empty());
    check_capture(pcap_, expected_);
}

// The shape of the conversations, stated once here so that a peer that
// recorded nothing cannot make the comparison above pass.
TEST_F(CaptureTest, ExpectationsCoverEveryKindOfPacket)
{
    auto count = [](const std::vector<std::string> &lines, const std::string &pattern) {
        const std::regex re(pattern);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return std::regex_search(l, re); });
    };
    const auto &y = expected_.yak;
    EXPECT_EQ(count(y, "c2s PUSH tid=2 opcode=0x0102"), 3); // 20000 bytes in three chunks
    EXPECT_EQ(count(y, "c2s PULL tid=2"), 2);
    EXPECT_EQ(count(y, "s2c PULL_REPLY tid=2 .*total=20000"), 3);
    EXPECT_EQ(count(y, "v1.0 opcode=0x0010"), 2);
    EXPECT_EQ(count(y, "crc=bad"), 1);
    EXPECT_EQ(count(y, "s2c PULL_REPLY tid=2 cursor=0 total=100 .* error=0x33"), 1);
    const auto &l = expected_.lux;
    EXPECT_EQ(count(l, "lux request"), 5);
    EXPECT_EQ(count(l, "lux reply"), 6);
    EXPECT_EQ(count(l, "to=255.255.255.255"), 1);
    EXPECT_EQ(count(l, "crc=bad"), 1);
    EXPECT_EQ(count(l, "reply opcode=0x000b size=40 .* size-mismatch"), 1);
    EXPECT_EQ(count(l, "reply opcode=0x000c .*error=0x44"), 1);
    EXPECT_EQ(expected_.lux_other.size(), 2u);
}

} // namespace
