// SPDX-License-Identifier: MIT
// No heap allocation per exchange. Allocations are counted on the calling
// thread only, so the responder's and the syslog listener's threads do not
// count.
#include "alloc_watch.h"
#include "lux_fixture.h"

using namespace yakv2_test;

namespace
{

TEST(LuxAllocation, NoneInSendOrReceive)
{
    LUX_REQUIRE_SANDBOX();
    lux_shell("ip addr replace 10.9.0.1/24 brd 10.9.0.255 dev lo");
    LuxResponder::Options o;
    o.host = "10.9.0.1";
    o.broadcast = "10.9.0.255";
    LuxResponder responder(o);
    ASSERT_EQ(responder.error(), "");

    // Unicast, then a broadcast whose reply comes from elsewhere, which
    // makes the client ask the kernel about interface broadcast addresses.
    for (const char *host : {"10.9.0.1", "10.9.0.255"}) {
        SCOPED_TRACE(host);
        LuxClientPtr client(lux_client_new(host, nullptr));
        ASSERT_NE(client, nullptr);
        const std::vector<uint8_t> payload = lux_pattern(LUX_MAX_PAYLOAD);
        std::vector<uint8_t> reply(LUX_MAX_PAYLOAD);
        ClientSourceBuffer src;
        client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
        // Keep checks and their allocations outside the counted calls.
        int sent = 0, got = 0;
        alloc_watch::begin();
        for (int i = 0; i < 20; ++i) {
            sent += lux_client_send_request(client.get(), 3, &src.base) == 0;
            got += lux_client_recv_reply(client.get(), 3, &snk.base) == LUX_MAX_PAYLOAD;
        }
        const long allocations = alloc_watch::end().calls;
        EXPECT_EQ(sent, 20);
        EXPECT_EQ(got, 20);
        EXPECT_EQ(allocations, 0);
    }

    // The counter itself works: one allocation on this thread is seen.
    alloc_watch::begin();
    void *volatile p = malloc(1);
    const long allocations = alloc_watch::end().calls;
    free(p);
    EXPECT_EQ(allocations, 1);
}

} // namespace
