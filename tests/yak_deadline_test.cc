// SPDX-License-Identifier: MIT
// The operation deadline (yak_client_set_deadline): a peer that answers
// just inside each time-out, a peer that never answers the association, a
// host that drops SYNs on the direct and the SSH transport. Each ends at
// the deadline with its own line, the same through the blocking calls and
// through the steps; without a deadline the time-out alone applies, as
// before.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "dropped_syns.h"
#include "event_loop.h"
#include "yak_peer.h"

namespace
{

using namespace loop_test;
using Op = YakTask::Op;

std::string deadline_line(const char *call, int ms)
{
    return "Error: " + std::string(call) + " exceeded its deadline of " + std::to_string(ms) +
           " ms";
}

YakClient *new_client(bool ssh, uint32_t version, int timeout, int deadline_ms)
{
    YakClient *c = yak_client_new(nullptr, nullptr, ssh ? 1 : 0, 0, nullptr, nullptr);
    if (!c)
        return nullptr;
    c->version = version;
    EXPECT_EQ(yak_client_set_timeout(c, timeout), 0);
    EXPECT_EQ(yak_client_set_deadline(c, deadline_ms), 0);
    return c;
}

// The operations run blocking on one client, then through the steps on
// another; both must end with `results` and `lines`.
void expect_both_ways(bool ssh, uint32_t version, int timeout, int deadline_ms,
                      const std::vector<Op> &ops, const std::vector<int> &results,
                      const Lines &lines)
{
    LineCapture cap;
    ASSERT_TRUE(cap.ok());
    {
        SCOPED_TRACE("blocking");
        YakClient *c = new_client(ssh, version, timeout, deadline_ms);
        ASSERT_NE(c, nullptr);
        std::vector<int> got;
        const auto [rc, problems] = blocking(cap, [&] {
            got = blocking_results(c, ops);
            return 0;
        });
        (void)rc;
        EXPECT_EQ(got, results);
        EXPECT_EQ(problems, lines);
    }
    {
        SCOPED_TRACE("steps");
        YakClient *c = new_client(ssh, version, timeout, deadline_ms);
        ASSERT_NE(c, nullptr);
        YakTask task("steps", c, ops);
        cap.take();
        task.begin(cap);
        run_loop({&task}, cap);
        EXPECT_EQ(task.results, results);
        EXPECT_EQ(task.lines, lines);
    }
}

class Deadline : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (root, private network namespace)";
        fds_ = yakv2_test::open_fds();
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_EQ(yakv2_test::open_fds(), fds_) << "a descriptor was left open:\n"
                                                    << yakv2_test::open_fd_list();
        }
    }
    int fds_ = 0;
};

TEST_F(Deadline, SettingIsRefusedOnlyWhenNegative)
{
    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(yak_client_set_deadline(c, -1), -1);
    EXPECT_EQ(yak_client_set_deadline(c, 0), 0);
    EXPECT_EQ(yak_client_set_deadline(c, 2147483647), 0);
    yak_client_free(c);
}

// Every answer 50 ms late, each wait well inside the time-out of 5 s: a
// request of 30 chunks takes over 1.5 s. Its deadline ends it in the push
// phase, however slow the machine; the connect before it, with a deadline
// of its own, gets through.
TEST_F(Deadline, TricklingPeerEndsAtTheRequestsDeadline)
{
    yak_peer::Options o;
    o.delay_ms = 50;
    o.handler = yak_peer::reply_of_size(1);
    yak_peer::Peer peer(o);
    ASSERT_TRUE(peer.start());
    const std::vector<Op> ops = {
        {Op::Connect},
        {Op::Request, 7, yak_peer::pattern(30 * YAK_MAX_PAYLOAD, 4), 1},
        {Op::Disconnect},
    };
    {
        SCOPED_TRACE("deadline of 500 ms");
        expect_both_ways(
            false, YAK_VERSION_1_1, 5, 500, ops, {0, -1, 0},
            {deadline_line("yak_client_request", 500), "Error: yak_client_recv_packet return -1"});
    }
    {
        SCOPED_TRACE("no deadline");
        expect_both_ways(false, YAK_VERSION_1_1, 5, 0, ops, {0, 1, 0}, {});
    }
}

TEST_F(Deadline, SilentAssociationEndsAtTheConnectsDeadline)
{
    yak_peer::Options o;
    o.delay_ms = 60000; // never, as far as the test goes
    yak_peer::Peer peer(o);
    ASSERT_TRUE(peer.start());
    expect_both_ways(false, YAK_VERSION_1_0, 20, 200, {{Op::Connect}, {Op::Disconnect}}, {-1, 0},
                     {deadline_line("yak_client_connect", 200), "Error: yak_client_assoc"});

    // A new deadline applies from the next operation on, not to the one
    // under way.
    LineCapture cap;
    ASSERT_TRUE(cap.ok());
    YakClient *c = new_client(false, YAK_VERSION_1_0, 20, 200);
    ASSERT_NE(c, nullptr);
    YakTask task("steps", c, {{Op::Connect}});
    task.begin(cap);
    EXPECT_EQ(yak_client_set_deadline(c, 60000), 0);
    run_loop({&task}, cap);
    EXPECT_EQ(task.results, std::vector<int>{-1});
    EXPECT_EQ(task.lines,
              (Lines{deadline_line("yak_client_connect", 200), "Error: yak_client_assoc"}));
}

TEST_F(Deadline, ConnectToAHostDroppingSynsEndsAtTheDeadline)
{
    // Towards a host that is down, on the YAK and the SSH port.
    const yakv2_test::DroppedSyns drop("22, 20002");
    if (!drop.why().empty())
        GTEST_SKIP() << drop.why();
    const Lines lines = {deadline_line("yak_client_connect", 300), "Error: connect"};
    for (bool ssh : {false, true}) {
        SCOPED_TRACE(ssh ? "SSH" : "direct");
        if (ssh && !YAKV2_SSH)
            continue; // a build without SSH refuses the client (yak_no_ssh_test)
        expect_both_ways(ssh, YAK_VERSION_1_1, 20, 300, {{Op::Connect}}, {-1}, lines);
    }

    // A loop is told of the deadline while the connect waits; without one,
    // a direct connect has no deadline of the library's.
    for (int deadline_ms : {300, 0}) {
        SCOPED_TRACE("deadline " + std::to_string(deadline_ms));
        YakClient *c = new_client(false, YAK_VERSION_1_1, 20, deadline_ms);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(yak_client_connect_start(c), YAKV2_PENDING);
        pollfd pfd;
        const int ms = yak_client_pollfd(c, &pfd);
        EXPECT_EQ(pfd.fd, c->sock);
        EXPECT_EQ(pfd.events, POLLOUT);
        if (deadline_ms > 0) {
            EXPECT_GE(ms, 0);
            EXPECT_LE(ms, deadline_ms);
        } else {
            EXPECT_EQ(ms, -1);
        }
        EXPECT_EQ(yak_client_disconnect(c), 0); // abandoned
        EXPECT_EQ(c->sock, -1);
        yak_client_free(c);
    }
}

} // namespace
