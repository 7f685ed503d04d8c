// SPDX-License-Identifier: MIT
// The watch hook on the SSH transport, against real servers: the loop is
// told the session's socket through the handshake and the requests, and
// -1 before the disconnect closes it; when the server's side dies in the
// middle of a request, it is never told a descriptor that is closed.
#include <poll.h>

#include <gtest/gtest.h>

#include "ssh_fixture.h"
#include "watch_probe.h"
#include "yak_peer.h"

namespace
{

using namespace yakv2_ssh_test;
using watch_probe::drive;
using watch_probe::request;
using watch_probe::Told;
using watch_probe::Watch;

using Bytes = std::vector<uint8_t>;

class SshWatch : public ServerAuthTest
{
};

TEST_P(SshWatch, FollowsTheSessionSocketAndHearsOfTheCloseFirst)
{
    yak_peer::Options po;
    po.record = false;
    yak_peer::Peer peer(po);
    ASSERT_TRUE(peer.start());
    YakClient *c = new_client(std::get<1>(GetParam()));
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    Watch w(c);
    ASSERT_EQ(drive(c, yak_client_connect_start(c), w), 0);
    ASSERT_FALSE(w.told.empty());
    const int fd = w.told.front().fd;
    EXPECT_GE(fd, 0);
    for (const Told &t : w.told) {
        EXPECT_EQ(t.fd, fd) << "one socket from the TCP connect to the channel";
        EXPECT_TRUE(t.open) << t;
    }
    EXPECT_EQ(w.take().back(), (Told{fd, 0, true}));

    const Bytes payload = yak_peer::pattern(100000, 3);
    Bytes reply;
    ASSERT_EQ(request(c, payload, reply, w), static_cast<int>(payload.size()));
    EXPECT_TRUE(reply == payload);
    for (const Told &t : w.told)
        EXPECT_EQ(t.fd, fd) << t;
    EXPECT_EQ(w.take().back(), (Told{fd, 0, true}));

    ASSERT_EQ(drive(c, yak_client_disconnect_start(c), w), 0);
    EXPECT_EQ(w.take(), (std::vector<Told>{{-1, 0, true}}));
    EXPECT_EQ(w.closed, std::vector<int>{});
    yak_client_free(c);
}

TEST_P(SshWatch, ASessionKilledInTheMiddleOfARequestNamesNoClosedDescriptor)
{
    yak_peer::Options po;
    po.record = false;
    po.delay_ms = 200; // the reply is still due when the session dies
    yak_peer::Peer peer(po);
    ASSERT_TRUE(peer.start());
    YakClient *c = new_client(std::get<1>(GetParam()));
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_0;
    yak_client_set_timeout(c, 5);
    Watch w(c);
    ASSERT_EQ(drive(c, yak_client_connect_start(c), w), 0);
    const Bytes payload = yak_peer::pattern(100, 4);
    Bytes room(200);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, room.data(), static_cast<int>(room.size()));
    int rc = yak_client_request_start(c, 0x21, &src.base, &snk.base);
    kill_sessions();
    // Whatever libssh does with its socket, every descriptor the hook is
    // told is open when it is told.
    while (rc == YAKV2_PENDING) {
        pollfd pfd;
        const int ms = yak_client_pollfd(c, &pfd);
        const int ready = poll(&pfd, 1, ms);
        rc = yak_client_step(c, ready > 0 ? pfd.revents : 0);
    }
    EXPECT_EQ(rc, -1);
    (void)yak_client_disconnect(c);
    EXPECT_EQ(w.closed, std::vector<int>{});
    ASSERT_FALSE(w.told.empty());
    EXPECT_EQ(w.told.back().fd, -1) << "the loop still holds a watcher";
    yak_client_free(c);
}

YAKV2_SSH_EACH_SERVER_AND_AUTH(SshWatch);

} // namespace
