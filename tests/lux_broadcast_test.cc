// SPDX-License-Identifier: MIT
// Broadcast requests and who may answer them. The sandbox's private network
// namespace lets the test route 255.255.255.255 over loopback and give lo a
// subnet with its own broadcast address.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "lux_fixture.h"

using namespace yakv2_test;

namespace
{

constexpr uint16_t kOpcode = 77;

class LuxBroadcastTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LUX_REQUIRE_SANDBOX();
        syslog.emplace();
        quiet.emplace();
        // Each test runs in the same namespace: tolerate routes already there.
        lux_shell("ip route replace 255.255.255.255/32 dev lo src 127.0.0.1");
        lux_shell("ip addr replace 10.9.0.1/24 brd 10.9.0.255 dev lo");
        // Multicast over loopback: lo then holds the all-hosts group 224.0.0.1.
        lux_shell("ip link set lo multicast on");
        lux_shell("ip route replace 224.0.0.0/4 dev lo");
    }
    std::optional<SyslogListener> syslog;
    std::optional<QuietStderr> quiet;
};

LuxResponder::Options responder_at(const char *host, const char *broadcast)
{
    LuxResponder::Options o;
    o.host = host;
    o.broadcast = broadcast;
    return o;
}

TEST_F(LuxBroadcastTest, EveryResponderIsReceivedAndTheLastBecomesThePeer)
{
    LuxResponder first(responder_at("127.0.0.1", "255.255.255.255"));
    LuxResponder second(responder_at("127.0.0.2", "255.255.255.255"));
    ASSERT_EQ(first.error(), "");
    ASSERT_EQ(second.error(), "");
    LuxClientPtr client(lux_client_new("255.255.255.255", nullptr));
    ASSERT_NE(client, nullptr);
    client->timeout = 2;

    ASSERT_EQ(lux_send(client.get(), kOpcode, {1, 2, 3}), 0);
    std::vector<std::string> senders;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lux_recv(client.get(), kOpcode), 3) << i;
        senders.push_back(lux_peer_text(client.get()));
    }
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::string>{"127.0.0.1:20002", "127.0.0.2:20002"}));
    EXPECT_TRUE(first.received().at(0).broadcast);
    EXPECT_TRUE(second.received().at(0).broadcast);

    // The next request is unicast to whoever answered last, and only it may answer.
    const std::string last = lux_peer_text(client.get());
    LuxResponder &chosen = last == "127.0.0.1:20002" ? first : second;
    LuxResponder &other = last == "127.0.0.1:20002" ? second : first;
    chosen.clear();
    other.clear();
    ASSERT_EQ(lux_send(client.get(), kOpcode, {4}), 0);
    ASSERT_EQ(lux_recv(client.get(), kOpcode), 1);
    ASSERT_EQ(chosen.received().size(), 1u);
    EXPECT_FALSE(chosen.received()[0].broadcast);
    EXPECT_EQ(other.received().size(), 0u);
    EXPECT_EQ(lux_peer_text(client.get()), last);
    EXPECT_EQ(syslog->texts(), std::vector<std::string>{});
}

// A periodic broadcast stays a broadcast only if the client is pointed back
// at the broadcast address: otherwise the last responder is asked alone.
TEST_F(LuxBroadcastTest, ResetPeerMakesTheNextRequestABroadcastAgain)
{
    LuxResponder first(responder_at("127.0.0.1", "255.255.255.255"));
    LuxResponder second(responder_at("127.0.0.2", "255.255.255.255"));
    ASSERT_EQ(first.error(), "");
    ASSERT_EQ(second.error(), "");
    LuxClientPtr client(lux_client_new("255.255.255.255", nullptr));
    ASSERT_NE(client, nullptr);
    client->timeout = 2;
    for (int round = 0; round < 3; ++round) {
        first.clear();
        second.clear();
        ASSERT_EQ(lux_send(client.get(), kOpcode, {static_cast<uint8_t>(round)}), 0) << round;
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(lux_recv(client.get(), kOpcode), 1) << round << " reply " << i;
        ASSERT_EQ(first.received().size(), 1u) << round;
        ASSERT_EQ(second.received().size(), 1u) << round;
        EXPECT_TRUE(first.received()[0].broadcast) << round;
        EXPECT_TRUE(second.received()[0].broadcast) << round;
        ASSERT_EQ(lux_client_reset_peer(client.get()), 0);
        EXPECT_EQ(lux_peer_text(client.get()), "255.255.255.255:20002");
    }
    errno = 0;
    EXPECT_EQ(lux_client_reset_peer(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(syslog->texts(), std::vector<std::string>{});
}

// After a broadcast a reply from anywhere is a reply; after a unicast
// request it is not (see the client tests for that side).
TEST_F(LuxBroadcastTest, ReplyFromAnotherAddressIsAcceptedAfterABroadcast)
{
    LuxResponder responder(responder_at("127.0.0.1", "255.255.255.255"));
    ASSERT_EQ(responder.error(), "");
    LuxClientPtr client(lux_client_new("255.255.255.255", "20002"));
    ASSERT_NE(client, nullptr);
    responder.push_fault({.from_other = true});
    ASSERT_EQ(lux_send(client.get(), kOpcode, {}), 0);
    ASSERT_EQ(lux_recv(client.get(), kOpcode), 0);
    EXPECT_EQ(lux_peer_text(client.get()), lux_addr_text(responder.other_address()));
}

// The subnet broadcast address of an interface counts as broadcast too;
// another subnet address of the same machine does not.
TEST_F(LuxBroadcastTest, InterfaceBroadcastAddressIsBroadcast)
{
    LuxResponder responder(responder_at("10.9.0.1", "10.9.0.255"));
    ASSERT_EQ(responder.error(), "");
    LuxClientPtr client(lux_client_new("10.9.0.255", nullptr));
    ASSERT_NE(client, nullptr);
    client->timeout = 2;
    ASSERT_EQ(lux_send(client.get(), kOpcode, {5}), 0);
    ASSERT_EQ(lux_recv(client.get(), kOpcode), 1);
    EXPECT_EQ(lux_peer_text(client.get()), "10.9.0.1:20002");

    LuxClientPtr unicast(lux_client_new("10.9.0.1", nullptr));
    ASSERT_NE(unicast, nullptr);
    responder.push_fault({.from_other = true});
    syslog->clear();
    ASSERT_EQ(lux_send(unicast.get(), kOpcode, {5}), 0);
    EXPECT_EQ(lux_recv(unicast.get(), kOpcode), -1);
    EXPECT_TRUE(syslog->wait_for("Warning: Dropped LUX packet from " +
                                 lux_addr_text(responder.other_address()) +
                                 ", the request went to 10.9.0.1:20002"));
}

// An address added without `brd` names no broadcast address, yet the kernel
// routes its subnet's broadcast address as a broadcast: the replies count.
TEST_F(LuxBroadcastTest, SubnetBroadcastRoutedAsBroadcastWithoutAnExplicitAddress)
{
    lux_shell("ip addr replace 10.9.1.1/24 dev lo");
    LuxResponder responder(responder_at("10.9.1.1", "10.9.1.255"));
    ASSERT_EQ(responder.error(), "");
    LuxClientPtr client(lux_client_new("10.9.1.255", nullptr));
    ASSERT_NE(client, nullptr);
    client->timeout = 2;
    ASSERT_EQ(lux_send(client.get(), kOpcode, {6}), 0);
    ASSERT_EQ(lux_recv(client.get(), kOpcode), 1);
    EXPECT_EQ(lux_peer_text(client.get()), "10.9.1.1:20002");
    EXPECT_EQ(syslog->texts(), std::vector<std::string>{});
}

// A request to a multicast group is answered by its members from their own
// addresses, never from the group's: any responder counts, as after a
// broadcast, and the first one becomes the peer.
TEST_F(LuxBroadcastTest, MulticastGroupIsAnsweredByAnyMember)
{
    LuxResponder member(responder_at("0.0.0.0", ""));
    ASSERT_EQ(member.error(), "");
    LuxClientPtr client(lux_client_new("224.0.0.1", nullptr));
    ASSERT_NE(client, nullptr);
    client->timeout = 2;
    ASSERT_EQ(lux_send(client.get(), kOpcode, {7}), 0);
    ASSERT_EQ(lux_recv(client.get(), kOpcode), 1);
    ASSERT_EQ(member.received().size(), 1u);
    // The kernel picks the member's source address among lo's.
    const std::string peer = lux_peer_text(client.get());
    EXPECT_NE(peer, "224.0.0.1:20002");
    EXPECT_TRUE(peer.ends_with(":20002")) << peer;
    EXPECT_EQ(syslog->texts(), std::vector<std::string>{});
}

// Every device on a segment answers at once. A burst of full-size replies,
// all queued before the client reads the first, is received whole; the
// socket's default buffer holds fewer than a hundred of them.
TEST_F(LuxBroadcastTest, BurstOfThreeHundredFullSizeRepliesIsReceivedWhole)
{
    constexpr int kReplies = 300;
    LuxClientPtr client(lux_client_new("255.255.255.255", "20002"));
    ASSERT_NE(client, nullptr);
    client->timeout = 1;
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    sockaddr_in to{};
    socklen_t len = sizeof(to);
    ASSERT_EQ(lux_send(client.get(), kOpcode, {}), 0); // binds the client's port
    ASSERT_EQ(getsockname(client->sock, reinterpret_cast<sockaddr *>(&to), &len), 0);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LuxReply reply;
    reply.opcode = kOpcode;
    reply.payload.assign(LUX_MAX_PAYLOAD, 0x5A);
    const std::vector<uint8_t> datagram = lux_build_datagram(reply);
    for (int i = 0; i < kReplies; i++)
        ASSERT_EQ(sendto(out, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(datagram.size()));
    close(out);
    int received = 0;
    while (received < kReplies && lux_recv(client.get(), kOpcode) == LUX_MAX_PAYLOAD)
        received++;
    EXPECT_EQ(received, kReplies);
    EXPECT_EQ(client->status, 0);
}

// Without CAP_NET_ADMIN the buffer is as large as the system lets any
// process make it (net.core.rmem_max, doubled by the kernel), up to the
// same room as with it.
TEST_F(LuxBroadcastTest, ReceiveBufferWithoutNetAdminIsTheMostTheSystemAllows)
{
    int with_admin = 0, without_admin = 0;
    socklen_t len = sizeof(int);
    {
        LuxClientPtr client(lux_client_new(nullptr, nullptr));
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(getsockopt(client->sock, SOL_SOCKET, SO_RCVBUF, &with_admin, &len), 0);
    }
    FILE *f = fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(f, nullptr);
    long rmem_max = 0;
    ASSERT_EQ(fscanf(f, "%ld", &rmem_max), 1);
    fclose(f);
    // Capabilities belong to a thread: this one gives CAP_NET_ADMIN up for good.
    bool dropped = false;
    std::thread([&] {
        __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &head, caps) != 0)
            return;
        caps[0].effective &= ~(1u << CAP_NET_ADMIN);
        caps[0].permitted &= ~(1u << CAP_NET_ADMIN);
        if (syscall(SYS_capset, &head, caps) != 0)
            return;
        dropped = true;
        LuxClientPtr client(lux_client_new(nullptr, nullptr));
        if (client != nullptr)
            getsockopt(client->sock, SOL_SOCKET, SO_RCVBUF, &without_admin, &len);
    }).join();
    ASSERT_TRUE(dropped);
    EXPECT_GE(with_admin, 512 * 2304); // room for 512 full-size replies
    EXPECT_EQ(without_admin, std::min(static_cast<long>(with_admin), 2 * rmem_max));
}

} // namespace
