// Broadcast requests and who may answer them. The sandbox's private network
// namespace lets the test route 255.255.255.255 over loopback and give lo a
// subnet with its own broadcast address.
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
    const std::string fault = emulator_swaps_broadcast("10.9.0.1", "10.9.0.255");
    if (!fault.empty())
        GTEST_SKIP() << fault;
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

} // namespace
