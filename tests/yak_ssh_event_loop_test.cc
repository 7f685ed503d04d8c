// SPDX-License-Identifier: MIT
// SSH conversations among direct ones in one poll() loop, against real
// OpenSSH and dropbear: key exchange, host check, authentication (public key
// and password), the forwarding channel and the transfers all advance step
// by step while the other conversations and a 5 ms timer go on. One SSH
// conversation meets a stalling peer and must end as the blocking call does,
// with the same lines. Every reply is checked byte for byte; the timer's
// worst lateness is printed, not asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "capture.h"
#include "event_loop.h"
#include "ssh_fixture.h"
#include "valgrind.h"
#include "yak_peer.h"
#include "yak_wait_labels.h"

namespace
{

using namespace loop_test;
using namespace yakv2_ssh_test;
using Op = YakTask::Op;

constexpr uint16_t kStallOpcode = 0x7101;

class SshEventLoop : public testing::TestWithParam<Server>
{
  protected:
    void SetUp() override
    {
        use_server(GetParam());
        write_file(kKnownHosts, known_hosts_line());
        syslog_ = std::make_unique<yakv2_test::SyslogListener>("/dev/log", false);
        quiet_syslog_ = std::make_unique<ProblemsOnlyToSyslog>();
        cap_ = std::make_unique<LineCapture>();
        ASSERT_TRUE(cap_->ok());
    }
    void TearDown() override
    {
        cap_.reset();
        quiet_syslog_.reset();
        syslog_.reset();
    }
    std::unique_ptr<yakv2_test::SyslogListener> syslog_;
    std::unique_ptr<ProblemsOnlyToSyslog> quiet_syslog_;
    std::unique_ptr<LineCapture> cap_;
};

YakClient *ssh_client(Auth auth, uint32_t version)
{
    YakClient *c = new_client(auth);
    if (c) {
        c->version = version;
        yak_client_set_timeout(c, 20);
    }
    return c;
}

TEST_P(SshEventLoop, SshAndDirectConversationsShareOnePollLoop)
{
    yak_peer::Options po;
    po.record = false;
    po.handler = [](const yak_peer::Request &r) { return answer_to(r.payload); };
    yak_peer::Peer peer(po);
    ASSERT_TRUE(peer.start());

    // The stall as the blocking calls end it, through the same server. The
    // connect keeps the default time-out, which bounds the SSH handshake's
    // waits too: a loaded machine (valgrind) takes more than a second there.
    const std::vector<Op> stall_ops = {
        {Op::Connect}, {Op::Request, kStallOpcode, {4, 5, 6}, 16, 1}, {Op::Disconnect}};
    peer.set_fault({yak_peer::FaultKind::stall, kStallOpcode, 0, 0});
    cap_->take();
    const std::vector<int> stall_ref =
        blocking_results(ssh_client(Auth::PublicKey, YAK_VERSION_1_1), stall_ops);
    const Lines stall_ref_lines = cap_->take();
    ASSERT_EQ(stall_ref[0], 0);
    ASSERT_EQ(stall_ref[1], -1);
    ASSERT_FALSE(stall_ref_lines.empty());
    peer.set_fault({yak_peer::FaultKind::stall, kStallOpcode, 0, 0});

    // Eight SSH conversations, both authentications and both dialects, and
    // 56 direct ones; each connects, makes two requests and disconnects.
    const size_t big = yakv2_test::large_transfer(4u << 20);
    const size_t ssh_sizes[][2] = {{0, 100},    {8156, 8157}, {65536, 1},    {big, 0},
                                   {100, 8156}, {1, 20000},   {1u << 20, 5}, {300000, 8156}};
    const size_t direct_sizes[] = {0, 1, 100, 8156, 8157, 65536, 300000};
    std::vector<std::unique_ptr<YakTask>> yaks;
    std::vector<std::vector<Bytes>> sent;
    for (int i = 0; i < 64; i++) {
        const bool ssh = i < 8;
        const bool v10 = ssh ? i == 4 || i == 5 : i % 3 == 0;
        size_t a = ssh ? ssh_sizes[i][0] : direct_sizes[i % 7];
        size_t b = ssh ? ssh_sizes[i][1] : direct_sizes[(i + 3) % 7];
        if (v10) {
            a = std::min<size_t>(a, YAK_MAX_PAYLOAD);
            b = std::min<size_t>(b, YAK_MAX_PAYLOAD);
        }
        const Bytes pa = yak_peer::pattern(a, static_cast<uint32_t>(3 * i + 1));
        const Bytes pb = yak_peer::pattern(b, static_cast<uint32_t>(3 * i + 2));
        sent.push_back({pa, pb});
        const uint32_t version = v10 ? YAK_VERSION_1_0 : YAK_VERSION_1_1;
        const Auth auth = i % 2 ? Auth::Password : Auth::PublicKey;
        YakClient *c = nullptr;
        if (ssh) {
            c = ssh_client(auth, version);
        } else {
            c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
            c->version = version;
        }
        const auto op = static_cast<uint16_t>(0x200 + i);
        yaks.push_back(std::make_unique<YakTask>(std::string(ssh ? "SSH " : "direct ") +
                                                     (ssh ? auth_name(auth) : "") + " #" +
                                                     std::to_string(i),
                                                 c,
                                                 std::vector<Op>{{Op::Connect},
                                                                 {Op::Request, op, pa, a + 33},
                                                                 {Op::Request, op, pb, b + 33},
                                                                 {Op::Disconnect}}));
    }
    YakTask stall("SSH, stalling peer", ssh_client(Auth::PublicKey, YAK_VERSION_1_1), stall_ops);

    // dropbear drops a sixth connection from one address that has not yet
    // authenticated: at most four SSH connects overlap (with the stall's).
    std::vector<YakTask *> ssh_tasks = {&stall};
    for (int i = 0; i < 8; i++)
        ssh_tasks.push_back(yaks[static_cast<size_t>(i)].get());
    auto room = [&ssh_tasks] {
        return std::count_if(ssh_tasks.begin(), ssh_tasks.end(),
                             [](const YakTask *t) { return t->connecting(); }) < 4;
    };
    for (YakTask *t : ssh_tasks)
        t->may_begin = room;

    std::vector<Task *> tasks = {&stall};
    for (auto &y : yaks)
        tasks.push_back(y.get());
    for (Task *t : tasks)
        static_cast<YakTask *>(t)->begin(*cap_);
    const LoopFigures f = run_loop(tasks, *cap_);

    for (size_t i = 0; i < yaks.size(); i++)
        expect_whole(*yaks[i], sent[i]);
    EXPECT_EQ(stall.results, stall_ref);
    EXPECT_EQ(stall.lines, stall_ref_lines);

    printf("%s loop: 8 SSH and 56 direct conversations (up to %zu bytes) and a stall; %.0f ms, "
           "%ld polls\n",
           server_name(GetParam()), big, f.took_ms, f.polls);
    printf("%s loop: the 5 ms timer fired %ld times, worst lateness %.2f ms\n",
           server_name(GetParam()), f.ticks, f.worst_late_ms);
}

// Each wait of an SSH connect, stepped, is named by the handshake's stage,
// then by the answer the channel brings (association, token), in that order.
// A stage whose answer came with the one before has no wait of its own, and
// a send that waits for the socket may come between.
TEST_P(SshEventLoop, EachWaitOfTheHandshakeIsNamed)
{
    const std::vector<std::string> order = {
        "connect: transport (ssh: connect and key exchange)",
        "connect: transport (ssh: authentication)",
        "connect: transport (ssh: channel open)",
        "assoc: answer (ssh: receive)",
        "request: push reply (ssh: receive)",
    };
    yak_peer::Peer peer;
    ASSERT_TRUE(peer.start());
    for (const Auth auth : {Auth::PublicKey, Auth::Password}) {
        SCOPED_TRACE(auth == Auth::Password ? "password" : "public key");
        YakClient *c = ssh_client(auth, YAK_VERSION_1_1);
        ASSERT_NE(c, nullptr);
        wait_labels::Run run =
            wait_labels::step_through(c, [&] { return yak_client_connect_start(c); });
        EXPECT_EQ(run.result, 0);
        std::erase_if(run.labels, [](const std::string &l) {
            return l.size() > 11 && l.compare(l.size() - 11, 11, "(ssh: send)") == 0;
        });
        // The key exchange always waits. The association's answer may come
        // in the same read as the channel's confirmation (dropbear on a busy
        // machine sends both at once), and then has no wait of its own.
        ASSERT_FALSE(run.labels.empty());
        EXPECT_EQ(run.labels.front(), order.front());
        auto next = order.begin();
        for (const std::string &label : run.labels) {
            next = std::find(next, order.end(), label);
            EXPECT_NE(next, order.end())
                << label << " out of order in " << testing::PrintToString(run.labels);
        }
        EXPECT_EQ(yak_client_disconnect(c), 0);
        yak_client_free(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshEventLoop, testing::Values(Server::OpenSSH, Server::Dropbear),
                         [](const testing::TestParamInfo<Server> &p) {
                             return std::string(server_name(p.param));
                         });

} // namespace
