// SPDX-License-Identifier: MIT
// The LUX responder on 0.0.0.0 answering a broadcast: the reply leaves from
// the receiving interface's own address, never from the broadcast address.
// The sandbox's private network namespace lets the test give lo a subnet
// with a broadcast address of its own.
#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "log_lines.h"
#include "yakv2/lux/client.h"
#include "yakv2/lux/server.h"

namespace
{

TEST(LuxResponderBroadcast, AnsweredFromTheInterfaceAddress)
{
    if (!yakv2_test::in_sandbox())
        GTEST_SKIP() << "needs the test sandbox (root, private network namespace)";
    ASSERT_EQ(system("ip addr replace 10.9.0.1/24 brd 10.9.0.255 dev lo"), 0);
    yakv2_test::LogLines lines;
    lines.install();
    struct Seen {
        std::vector<in_addr_t> local;
    } seen;
    LuxResponder *r = lux_responder_new(
        "0.0.0.0", "0",
        [](void *user, LuxResponderRequest *req) {
            static_cast<Seen *>(user)->local.push_back(req->local.s_addr);
            lux_responder_reply_buffer(req, "here", 4);
        },
        &seen);
    ASSERT_NE(r, nullptr) << lines.text();
    const std::string port = std::to_string(lux_responder_port(r));
    LuxClient *c = lux_client_new("10.9.0.255", port.c_str());
    ASSERT_NE(c, nullptr);
    c->timeout = 5;
    ClientSource none;
    client_source_dummy_init(&none);
    ASSERT_EQ(lux_client_send_request(c, 40, &none), 0) << lines.text();
    struct pollfd p;
    lux_responder_pollfd(r, &p);
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(lux_responder_step(r, p.revents), 0);
    char reply[8] = {};
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, reply, sizeof(reply));
    ASSERT_EQ(lux_client_recv_reply(c, 40, &snk.base), 4) << lines.text();
    EXPECT_STREQ(reply, "here");
    ASSERT_EQ(seen.local.size(), 1u);
    EXPECT_EQ(seen.local[0], inet_addr("10.9.0.1"));
    const sockaddr_in *from = reinterpret_cast<const sockaddr_in *>(&c->packet.addr);
    EXPECT_EQ(from->sin_addr.s_addr, inet_addr("10.9.0.1"));
    EXPECT_TRUE(lines.all.empty()) << lines.text();
    lux_client_free(c);
    lux_responder_free(r);
}

} // namespace
