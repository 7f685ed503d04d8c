// SPDX-License-Identifier: MIT
// Where a client waits, as its labels tell it: every wait of a whole
// conversation driven through the steps is named by the protocol's step and
// the transport's wait, and a peer that stops answering leaves the client
// waiting under the name of the answer it withholds.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "yak_peer.h"
#include "yak_wait_labels.h"

namespace
{

using Labels = std::vector<std::string>;

constexpr uint16_t kOpcode = 7;

YakClient *client_for(const yak_peer::Peer &peer)
{
    const std::string port = std::to_string(peer.port());
    YakClient *c = yak_client_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
    if (c) {
        c->version = YAK_VERSION_1_1;
        yak_client_set_timeout(c, 20);
    }
    return c;
}

// A connect to loopback may be over before its first step.
Labels without_connect(Labels labels)
{
    std::erase(labels, "connect: transport (direct: connect)");
    return labels;
}

// A peer on a port the kernel picks, each answer `delay_ms` late, with
// replies of `reply` bytes.
yak_peer::Options peer_options(int delay_ms, size_t reply)
{
    yak_peer::Options o;
    // From a string, not the literal: inlined here, the literal's assignment
    // trips a false -Wrestrict warning of g++ 12 at -O3.
    o.port = std::string("0");
    o.delay_ms = delay_ms;
    o.handler = yak_peer::reply_of_size(reply);
    return o;
}

class WaitLabel : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (it writes to /dev/log and /dev/console)";
    }
};

// Each answer comes 20 ms late, so every receive waits at least once: the
// association's answer, the token's reply, the two pushes' replies and the
// pulls of a reply of three chunks.
TEST_F(WaitLabel, EveryWaitOfAConversationIsNamed)
{
    yak_peer::Peer peer(peer_options(20, 3 * YAK_MAX_PAYLOAD));
    ASSERT_TRUE(peer.start());
    YakClient *c = client_for(peer);
    ASSERT_NE(c, nullptr);

    const wait_labels::Run connect =
        wait_labels::step_through(c, [&] { return yak_client_connect_start(c); });
    EXPECT_EQ(connect.result, 0);
    EXPECT_EQ(without_connect(connect.labels),
              (Labels{"assoc: answer (direct: receive)", "request: push reply (direct: receive)"}));

    std::vector<uint8_t> payload = yak_peer::pattern(2 * YAK_MAX_PAYLOAD - 5);
    std::vector<uint8_t> reply(3 * YAK_MAX_PAYLOAD);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    const wait_labels::Run request = wait_labels::step_through(
        c, [&] { return yak_client_request_start(c, kOpcode, &src.base, &snk.base); });
    EXPECT_EQ(request.result, static_cast<int>(reply.size()));
    EXPECT_EQ(request.labels, (Labels{"request: push reply (direct: receive)",
                                      "request: pull reply (direct: receive)"}));

    // Nothing waits between operations.
    yakv2::YakWaitText text;
    EXPECT_STREQ(yakv2::yak_wait_label(c, text), "");
    const wait_labels::Run disconnect =
        wait_labels::step_through(c, [&] { return yak_client_disconnect_start(c); });
    EXPECT_EQ(disconnect.result, 0);
    for (const std::string &label : disconnect.labels)
        EXPECT_EQ(label, "disassoc (direct: send)");
    yak_client_free(c);
}

// A peer that stops answering: the client waits, for as long as the test
// looks, under the name of the answer that does not come.
TEST_F(WaitLabel, SilentPeerLeavesTheClientWaitingForTheWithheldAnswer)
{
    struct Case {
        const char *what;
        int delay_ms;          // before every answer
        yak_peer::Fault fault; // on the request's replies
        bool connected;        // the request begins after a connect
        const char *label;
    };
    const yak_peer::Fault none;
    const auto stall = [](int packet) {
        return yak_peer::Fault{yak_peer::FaultKind::stall, kOpcode, packet, 0};
    };
    const Case cases[] = {
        {"association unanswered", 60000, none, false, "assoc: answer (direct: receive)"},
        {"push unanswered", 0, stall(0), true, "request: push reply (direct: receive)"},
        {"pull unanswered", 0, stall(1), true, "request: pull reply (direct: receive)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        yak_peer::Peer peer(peer_options(k.delay_ms, 2 * YAK_MAX_PAYLOAD));
        ASSERT_TRUE(peer.start());
        peer.set_fault(k.fault);
        YakClient *c = client_for(peer);
        ASSERT_NE(c, nullptr);
        uint8_t one = 1;
        ClientSourceBuffer src;
        ClientSink snk;
        client_source_buffer_init(&src, &one, 1);
        client_sink_dummy_init(&snk);
        if (k.connected) {
            ASSERT_EQ(yak_client_connect(c), 0);
        }
        int rc = k.connected ? yak_client_request_start(c, kOpcode, &src.base, &snk)
                             : yak_client_connect_start(c);
        std::string label;
        for (int look = 0; look < 10 && rc == YAKV2_PENDING; look++) {
            pollfd pfd;
            (void)yak_client_pollfd(c, &pfd);
            const int ready = poll(&pfd, 1, 20);
            rc = yak_client_step(c, ready > 0 ? pfd.revents : short{0});
            yakv2::YakWaitText text;
            label = yakv2::yak_wait_label(c, text);
        }
        EXPECT_EQ(rc, YAKV2_PENDING);
        EXPECT_EQ(label, k.label);
        EXPECT_EQ(yak_client_disconnect(c), 0); // abandoned where it waits
        yak_client_free(c);
    }
}

} // namespace
