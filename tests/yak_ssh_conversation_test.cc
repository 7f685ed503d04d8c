// SPDX-License-Identifier: MIT
// Whole YAK conversations through SSH: the client on its built-in defaults
// (server 127.0.0.1:22, forwarding to 127.0.0.1:20002), a real OpenSSH or
// dropbear server, and the reference peer behind it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "ssh_fixture.h"
#include "valgrind.h"
#include "yak_connect_again.h"
#include "yak_ending_handler.h"
#include "yak_fork_child.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

using namespace yakv2_ssh_test;
using yakv2_test::QuietStderr;
using yakv2_test::SyslogListener;
using Clock = std::chrono::steady_clock;

namespace
{

// One request with a memory source and sink; the reply, or nothing on failure.
bool request(YakClient *c, uint16_t opcode, const std::vector<uint8_t> &payload,
             std::vector<uint8_t> &reply, size_t capacity)
{
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    reply.assign(capacity, 0);
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(capacity));
    const int n = yak_client_request(c, opcode, &src.base, &snk.base);
    if (n < 0)
        return false;
    reply.resize(static_cast<size_t>(n));
    return true;
}

// The index of the first line equal to `text` at or after `from`, or -1.
int index_of(const std::vector<std::string> &lines, const std::string &text, int from = 0)
{
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
        if (lines[i] == text)
            return static_cast<int>(i);
    return -1;
}

int index_of_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return static_cast<int>(i);
    return -1;
}

// Clients in `auth` mode on the defaults, speaking YAKv1.1.
std::function<YakClient *()> v11_clients(Auth auth)
{
    return [auth] {
        YakClient *c = new_client(auth);
        if (c)
            c->version = YAK_VERSION_1_1;
        return c;
    };
}

class SshConversationTest : public ServerAuthTest
{
  protected:
    void SetUp() override
    {
        ServerAuthTest::SetUp();
        ASSERT_TRUE(peer_.start());
    }
    yak_peer::Peer peer_;
};

using SshTest = OpenSshTest;

} // namespace

// Association, token, requests and replies of many chunks each way, and the
// disassociation, all through the channel.
TEST_P(SshConversationTest, WholeConversationWithChunkedRequestsAndReplies)
{
    YakClient *c = new_client(std::get<1>(GetParam()));
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    {
        QuietStderr quiet;
        ASSERT_EQ(yak_client_connect(c), 0);
        const std::vector<uint8_t> token = yak_peer::pattern(32, 0x70);
        EXPECT_TRUE(std::equal(token.begin(), token.end(), c->token));

        for (size_t size : {size_t{1}, size_t{8156}, size_t{8157}, size_t{100000}}) {
            SCOPED_TRACE(size);
            const std::vector<uint8_t> payload =
                yak_peer::pattern(size, static_cast<uint32_t>(size));
            std::vector<uint8_t> reply;
            ASSERT_TRUE(request(c, 0x1234, payload, reply, size + 1));
            EXPECT_TRUE(reply == payload);
        }
        EXPECT_EQ(yak_client_disconnect(c), 0);
    }
    yak_client_free(c);
    ASSERT_TRUE(peer_.wait_idle());
    const auto seen = peer_.requests();
    ASSERT_EQ(seen.size(), 5u); // the token and four requests
    for (const auto &r : seen) {
        EXPECT_TRUE(r.complete);
        EXPECT_TRUE(r.checksum_ok);
    }
    EXPECT_GT(seen.back().packets.size(), 12u); // 100000 bytes: 13 pushes
    const auto controls = peer_.controls();
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back(), YAK_CODE_DISASSOC);
    EXPECT_EQ(peer_.connections(), 1);
}

YAKV2_SSH_EACH_SERVER_AND_AUTH(SshConversationTest);

// Whatever stops the SSH connect, the client names it, then "Error: connect";
// the peer never hears from it, and the client can be closed and freed.
// A log handler that frees or disconnects its SSH client from inside the
// client's operation: the operation stops there, blocking or by steps with
// the same lines, the call returns -1, and a disconnected client connects
// again.
TEST_P(SshConversationTest, HandlerEndingItsClientStopsTheOperation)
{
    using namespace yak_reentry_test;
    const Trigger rows[] = {
        {"the association request is about to go", Op::Connect, "Info: yak_client_send_packet",
         true},
        {"the reply's wait ends", Op::Request, "Error: ssh_channel_read_timeout", false},
    };
    QuietStderr quiet;
    const Auth auth = std::get<1>(GetParam());
    for_each_run(rows, [this, auth](const Trigger &row, bool steps, bool free_it,
                                    std::vector<std::string>(&blocking)[2]) {
        ASSERT_TRUE(peer_.wait_idle()); // the last row's connection is gone
        peer_.clear();
        YakClient *c = new_client(auth);
        ASSERT_NE(c, nullptr);
        const Received before =
            expect_stopped(c, peer_, row.op, steps, row.trigger, row.info, free_it, blocking);
        EXPECT_TRUE(peer_.wait_idle());
        // Nothing of YAK after the stop: no association, no disassociation.
        EXPECT_EQ(peer_.controls().size(), before.controls);
        if (!free_it) {
            EXPECT_EQ(c->channel, nullptr);
            expect_usable_again(c, peer_);
        }
    });
}

// A forked child that frees or disconnects its copy writes nothing on the
// shared socket: the parent's next packet is still the one the server's
// cipher expects.
TEST_P(SshConversationTest, ForkedChildEndingItsCopyLeavesTheParentsSessionAlone)
{
    yak_fork_test::expect_parent_unharmed(v11_clients(std::get<1>(GetParam())), peer_);
}

TEST_P(SshConversationTest, ConnectOnAnOpenTransportEndsItsConversationFirst)
{
    yak_connect_again_test::expect_open_conversation_ended(v11_clients(std::get<1>(GetParam())),
                                                           peer_);
}

TEST_F(SshTest, FailedConnectIsReportedAndLeavesNothingOpen)
{
    struct Case {
        const char *what;
        Auth auth;
        const char *password;
        std::string known_hosts;
        bool peer;
        const char *message; // the first line, or its beginning
    };
    const Case cases[] = {
        {"wrong password", Auth::Password, "correct horse 8", known_hosts_line(), true,
         "Error: ssh_userauth_password: 1 (denied)"},
        {"unknown host", Auth::Password, kPassword, "", true,
         "Error: ssh_is_server_known: 0 (server not known)"},
        {"changed host key", Auth::PublicKey, kPassword, other_known_hosts_line(), true,
         "Error: ssh_is_server_known: 2 (unknown key: not the one known for this server)"},
        {"nothing on 20002", Auth::PublicKey, kPassword, known_hosts_line(), false,
         "Error: ssh_channel_open_forward: Channel opening failure"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        write_file(kKnownHosts, k.known_hosts);
        yak_peer::Peer peer;
        if (k.peer) {
            ASSERT_TRUE(peer.start());
        }
        SyslogListener syslog;
        YakClient *c = new_client(k.auth, k.password);
        ASSERT_NE(c, nullptr);
        c->version = YAK_VERSION_1_1;
        EXPECT_EQ(yak_client_connect(c), -1);
        ASSERT_TRUE(syslog.wait_for("Error: connect"));
        const auto lines = syslog.texts();
        const int first = index_of_prefix(lines, k.message);
        EXPECT_GE(first, 0) << testing::PrintToString(lines);
        EXPECT_GT(index_of(lines, "Error: connect", first), first) << testing::PrintToString(lines);
        EXPECT_EQ(c->channel, nullptr);
        // Nothing is open, so the disassociation cannot be sent.
        EXPECT_EQ(yak_client_disconnect(c), -1);
        yak_client_free(c);
        if (k.peer) {
            EXPECT_EQ(peer.connections(), 0);
        }
        for (const auto &l : lines)
            EXPECT_EQ(l.find("correct horse"), std::string::npos) << l;
    }
}

TEST_F(SshTest, ReconnectRunsAWholeConversationEachTime)
{
    yak_peer::Peer peer;
    ASSERT_TRUE(peer.start());
    for (Auth auth : {Auth::PublicKey, Auth::Password}) {
        SCOPED_TRACE(auth_name(auth));
        YakClient *c = new_client(auth);
        ASSERT_NE(c, nullptr);
        c->version = YAK_VERSION_1_1;
        QuietStderr quiet;
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            ASSERT_EQ(yak_client_connect(c), 0) << "round " << round;
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "round " << round;
            const std::vector<uint8_t> payload = yak_peer::pattern(20000, round);
            std::vector<uint8_t> reply;
            ASSERT_TRUE(request(c, 7, payload, reply, payload.size()));
            EXPECT_TRUE(reply == payload);
            EXPECT_EQ(yak_client_disconnect(c), 0);
        }
        yak_client_free(c);
    }
    EXPECT_EQ(peer.connections(), 6);
}

// A peer that stops answering mid-request: the request gives up after the
// client's time-out, not the SSH connection's.
TEST_F(SshTest, StalledPeerEndsTheRequestAfterTheTimeout)
{
    yak_peer::Peer peer;
    ASSERT_TRUE(peer.start());
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    ASSERT_EQ(yak_client_connect(c), 0);
    ASSERT_EQ(yak_client_set_timeout(c, 1), 0);
    peer.set_fault({yak_peer::FaultKind::stall, 9, 1, 10000});
    SyslogListener syslog;
    const std::vector<uint8_t> payload = yak_peer::pattern(20000);
    std::vector<uint8_t> reply;
    const auto start = Clock::now();
    {
        QuietStderr quiet;
        EXPECT_FALSE(request(c, 9, payload, reply, payload.size()));
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(syslog.wait_for("Error: ssh_channel_read_timeout reached an end"));
    yak_client_disconnect(c);
    yak_client_free(c);
}

// Not a check: the cost of SSH for one 4 MiB YAKv1.1 round trip (4 MiB
// pushed, 4 MiB pulled back), against the same over direct TCP. Prints
//   round-trip 4 MiB: direct N ms, ssh-openssh N ms, ssh-dropbear N ms
// The direct transport logs a hex dump of every packet; the SSH one does not.
TEST(SshTiming, FourMebibyteRoundTrip)
{
    yakv2_test::SyslogListener drain("/dev/log", false); // read and forget, as syslogd would
    yak_peer::Peer peer;
    ASSERT_TRUE(peer.start());
    write_file(kKnownHosts, known_hosts_line());
    const std::vector<uint8_t> payload = yak_peer::pattern(yakv2_test::large_transfer(4 << 20));
    auto time_one = [&](int ssh) {
        YakClient *c = yak_client_new(nullptr, nullptr, ssh, 0, nullptr, nullptr);
        c->version = YAK_VERSION_1_1;
        std::vector<uint8_t> reply;
        QuietStderr quiet;
        EXPECT_EQ(yak_client_connect(c), 0);
        const auto start = Clock::now();
        EXPECT_TRUE(request(c, 0x42, payload, reply, payload.size()));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_TRUE(reply == payload);
        yak_client_disconnect(c);
        yak_client_free(c);
        return static_cast<long>(ms);
    };
    const long direct = time_one(0);
    use_server(Server::OpenSSH);
    const long openssh = time_one(1);
    use_server(Server::Dropbear);
    const long dropbear = time_one(1);
    printf("round-trip 4 MiB: direct %ld ms, ssh-openssh %ld ms, ssh-dropbear %ld ms\n", direct,
           openssh, dropbear);
    RecordProperty("direct_ms", static_cast<int>(direct));
    RecordProperty("ssh_openssh_ms", static_cast<int>(openssh));
    RecordProperty("ssh_dropbear_ms", static_cast<int>(dropbear));
}
