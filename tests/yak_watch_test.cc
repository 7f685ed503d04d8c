// SPDX-License-Identifier: MIT
// The watch hook against the reference peer: what a loop is told while a
// client runs its operations from poll(), that a request on one descriptor
// tells it nothing after its first wait whatever its size, and that every
// way the library closes a descriptor tells -1 while the descriptor is
// still open, so that a loop never holds a watcher for a closed (or reused)
// descriptor.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "event_loop.h"
#include "watch_probe.h"
#include "yak_peer.h"

namespace
{

using loop_test::Bytes;
using watch_probe::drive;
using watch_probe::request;
using watch_probe::Told;
using watch_probe::Watch;

class WatchHook : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (root, private network namespace)";
        logs_ = std::make_unique<loop_test::QuietLogs>();
        yak_peer::Options po;
        po.record = false;
        peer_ = std::make_unique<yak_peer::Peer>(po);
        ASSERT_TRUE(peer_->start());
        client_ = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
        client_->version = YAK_VERSION_1_1;
        yak_client_set_timeout(client_, 5);
        fds_ = yakv2_test::open_fds();
    }
    void TearDown() override
    {
        if (client_)
            yak_client_free(client_);
        if (!IsSkipped()) {
            // The peer accepts a connection the client gave up on when it
            // comes to it: wait until it has taken every one, and closed them.
            for (int i = 0; i < 200 && peer_->connections() < connections_; i++)
                usleep(10000);
            EXPECT_TRUE(peer_->wait_idle());
            EXPECT_EQ(yakv2_test::open_fds(), fds_) << yakv2_test::open_fd_list();
        }
    }
    YakClient *client_ = nullptr;
    std::unique_ptr<yak_peer::Peer> peer_;
    int connections_ = 0; // that the test made to the peer
    std::unique_ptr<loop_test::QuietLogs> logs_;
    int fds_ = 0;
};

TEST_F(WatchHook, AConversationTellsEachChangeOnceAndRequestsOfAnySizeTheSame)
{
    Watch w(client_);
    EXPECT_TRUE(w.take().empty()) << "nothing to tell before a connect";
    ASSERT_EQ(drive(client_, yak_client_connect_start(client_), w), 0);
    connections_ = 1;
    const int fd = client_->sock;
    // The connect waits for POLLOUT, the association and the token for
    // POLLIN; then nothing is waited for on the open descriptor.
    EXPECT_EQ(w.take(),
              (std::vector<Told>{{fd, POLLOUT, true}, {fd, POLLIN, true}, {fd, 0, true}}));

    // However many packets a request takes, the loop hears of its first
    // wait and of its end, unless a send has to wait for room.
    for (const size_t size : {size_t{1}, size_t{8157}, size_t{300000}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const Bytes payload = yak_peer::pattern(size, static_cast<uint32_t>(size));
        Bytes reply;
        ASSERT_EQ(request(client_, payload, reply, w), static_cast<int>(size));
        EXPECT_TRUE(reply == payload);
        std::vector<Told> told = w.take();
        told.erase(std::remove_if(told.begin(), told.end(),
                                  [&](const Told &t) { return t.events == POLLOUT; }),
                   told.end());
        // A POLLOUT wait comes back to POLLIN, told again each time.
        std::vector<Told> expect;
        for (size_t i = 0; i + 1 < told.size(); i++)
            expect.push_back({fd, POLLIN, true});
        expect.push_back({fd, 0, true});
        EXPECT_EQ(told, expect);
    }

    // The disassociation goes out without a wait; -1 comes before the close.
    ASSERT_EQ(drive(client_, yak_client_disconnect_start(client_), w), 0);
    EXPECT_EQ(w.take(), (std::vector<Told>{{-1, 0, true}}));
    EXPECT_EQ(client_->sock, -1);
}

// Each way a descriptor the loop was told of is closed by the library.
TEST_F(WatchHook, EveryCloseIsToldWhileTheDescriptorIsOpen)
{
    const Bytes big = yak_peer::pattern(1u << 20, 9);
    struct Case {
        const char *name;
        std::function<void(YakClient *, Watch &)> run;
    } cases[] = {
        {"the disconnect operation",
         [](YakClient *c, Watch &w) {
             ASSERT_EQ(drive(c, yak_client_connect_start(c), w), 0);
             ASSERT_EQ(drive(c, yak_client_disconnect_start(c), w), 0);
         }},
        {"the blocking disconnect",
         [](YakClient *c, Watch &w) {
             ASSERT_EQ(drive(c, yak_client_connect_start(c), w), 0);
             ASSERT_EQ(yak_client_disconnect(c), 0);
         }},
        {"a request abandoned by yak_client_disconnect",
         [&big](YakClient *c, Watch &w) {
             ASSERT_EQ(drive(c, yak_client_connect_start(c), w), 0);
             ClientSourceBuffer src;
             ClientSinkBuffer snk;
             static uint8_t room[16];
             client_source_buffer_init(&src, big.data(), static_cast<int>(big.size()));
             client_sink_buffer_init(&snk, room, sizeof(room));
             ASSERT_EQ(yak_client_request_start(c, 0x21, &src.base, &snk.base), YAKV2_PENDING);
             ASSERT_EQ(yak_client_disconnect(c), 0);
         }},
        {"yak_client_free in the middle of a connect",
         [](YakClient *c, Watch &) {
             ASSERT_EQ(yak_client_connect_start(c), YAKV2_PENDING);
             yak_client_free(c);
         }},
    };
    connections_ = static_cast<int>(std::size(cases));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        c->version = YAK_VERSION_1_1;
        Watch w(c);
        k.run(c, w);
        ASSERT_FALSE(w.told.empty());
        EXPECT_EQ(w.told.back(), (Told{-1, 0, true}));
        for (const Told &t : w.told)
            EXPECT_TRUE(t.open) << t;
        if (std::string(k.name).find("yak_client_free") == std::string::npos)
            yak_client_free(c);
    }
}

TEST_F(WatchHook, AFailedConnectTellsTheCloseBeforeIt)
{
    // Nothing listens on 20009: the connect is refused.
    YakClient *c = yak_client_new(nullptr, "20009", 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    Watch w(c);
    const int rc = drive(c, yak_client_connect_start(c), w);
    EXPECT_EQ(rc, -1);
    ASSERT_FALSE(w.told.empty());
    EXPECT_EQ(w.told.back(), (Told{-1, 0, true}));
    yak_client_free(c);
}

TEST_F(WatchHook, ASetHookHearsTheWaitInProgressAndANullOneNothing)
{
    connections_ = 1;
    ASSERT_EQ(yak_client_connect_start(client_), YAKV2_PENDING);
    Watch w(client_);
    pollfd pfd;
    yak_client_pollfd(client_, &pfd);
    EXPECT_EQ(w.take(), (std::vector<Told>{{pfd.fd, pfd.events, true}}));
    EXPECT_EQ(yak_client_set_watch(client_, nullptr, nullptr), 0);
    int rc = YAKV2_PENDING;
    while (rc == YAKV2_PENDING) {
        const int ms = yak_client_pollfd(client_, &pfd);
        const int ready = poll(&pfd, 1, ms);
        rc = yak_client_step(client_, ready > 0 ? pfd.revents : 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(w.told.empty());
    EXPECT_EQ(yak_client_set_watch(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    yak_client_disconnect(client_);
}

} // namespace
