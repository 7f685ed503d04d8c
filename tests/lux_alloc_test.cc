// No heap allocation per exchange. malloc, calloc and realloc are replaced in
// this binary and counted on the calling thread only, so the responder's
// and the syslog listener's threads do not count.
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

#include "lux_fixture.h"

using namespace yakv2_test;

#ifndef YAKV2_SANITIZED
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

namespace
{
thread_local bool counting = false;
thread_local size_t allocations = 0;
} // namespace

extern "C" void *malloc(size_t n)
{
    if (counting)
        ++allocations;
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t m)
{
    if (counting)
        ++allocations;
    return __libc_calloc(n, m);
}

extern "C" void *realloc(void *p, size_t n)
{
    if (counting)
        ++allocations;
    return __libc_realloc(p, n);
}
#endif

namespace
{

TEST(LuxAllocation, NoneInSendOrReceive)
{
#ifdef YAKV2_SANITIZED
    GTEST_SKIP() << "the sanitizers own malloc in this build, so it cannot be counted";
#else
    LUX_REQUIRE_SANDBOX();
    lux_shell("ip addr replace 10.9.0.1/24 brd 10.9.0.255 dev lo");
    LuxResponder::Options o;
    o.host = "10.9.0.1";
    o.broadcast = "10.9.0.255";
    LuxResponder responder(o);
    ASSERT_EQ(responder.error(), "");

    // Unicast, then a broadcast whose reply comes from elsewhere, which
    // makes the client ask the kernel about interface broadcast addresses.
    const std::string fault = lux_emulator_swaps_broadcast("10.9.0.1", "10.9.0.255");
    for (const char *host : {"10.9.0.1", "10.9.0.255"}) {
        SCOPED_TRACE(host);
        if (strcmp(host, "10.9.0.255") == 0 && !fault.empty())
            continue;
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
        allocations = 0;
        counting = true;
        for (int i = 0; i < 20; ++i) {
            sent += lux_client_send_request(client.get(), 3, &src.base) == 0;
            got += lux_client_recv_reply(client.get(), 3, &snk.base) == LUX_MAX_PAYLOAD;
        }
        counting = false;
        EXPECT_EQ(sent, 20);
        EXPECT_EQ(got, 20);
        EXPECT_EQ(allocations, 0u);
    }

    // The counter itself works: one allocation on this thread is seen.
    allocations = 0;
    counting = true;
    void *volatile p = malloc(1);
    counting = false;
    free(p);
    EXPECT_EQ(allocations, 1u);
    if (!fault.empty())
        GTEST_SKIP() << "unicast only: " << fault;
#endif
}

} // namespace
