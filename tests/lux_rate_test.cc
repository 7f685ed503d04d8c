// SPDX-License-Identifier: MIT
// Round-trip rate of 100,000 small exchanges against the responder over
// loopback. Prints the figure and records it as a test property:
//   ctest --test-dir build -R lux_rate --verbose
#include <chrono>
#include <cstdio>

#include "lux_fixture.h"
#include "valgrind.h"

using namespace yakv2_test;

// Measures request and reply pairs one at a time: the next request goes out only after the
// previous reply has arrived or failed, so the figure reflects round-trip latency rather than
// parallel throughput. The same source and sink wrappers serve each exchange. Failures are only
// counted inside the loop and asserted after the clock has been read.
TEST(LuxRate, HundredThousandSmallExchanges)
{
    LUX_REQUIRE_SANDBOX();
    QuietStderr quiet;
    LuxResponder::Options o;
    o.record = false;
    LuxResponder responder(o);
    ASSERT_EQ(responder.error(), "");
    LuxClientPtr client(lux_client_new(nullptr, nullptr));
    ASSERT_NE(client, nullptr);
    const std::vector<uint8_t> payload = lux_pattern(16);
    std::vector<uint8_t> reply(LUX_MAX_PAYLOAD);
    ClientSourceBuffer src;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));

    const int kExchanges = yakv2_test::valgrind_share(100000, 10);
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        // A failed send skips the receive, so an exchange adds at most one failure. Success means
        // exactly the 16 payload bytes came back.
        if (lux_client_send_request(client.get(), 1, &src.base) < 0 ||
            lux_client_recv_reply(client.get(), 1, &snk.base) != 16)
            ++failures;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(failures, 0);
    const double rate = kExchanges / seconds;
    // For example, 100000 exchanges in 5 s print as 20000 per second and 50.0 us each.
    fprintf(stdout, "LUX round trips: %d in %.3f s, %.0f per second, %.1f us each\n", kExchanges,
            seconds, rate, seconds * 1e6 / kExchanges);
    ::testing::Test::RecordProperty("round_trips_per_second", static_cast<int>(rate));
}
