// SPDX-License-Identifier: MIT
// A request allocates nothing: every packet lives in the client record.
#include <unistd.h>

#include <gtest/gtest.h>

#include "alloc_watch.h"
#include "yak_fixture.h"

namespace
{

using yak_test::Bytes;

class Allocations : public yak_test::YakTest
{
};

TEST_F(Allocations, CounterSeesAnAllocation)
{
    alloc_watch::begin();
    // A control for the next test: if the counter missed this malloc, a count of 0 there would
    // prove nothing. The volatile pointer keeps the compiler from dropping a malloc and free pair
    // whose memory is not used.
    void *volatile p = malloc(16);
    // Taken before free and before the EXPECT, so neither can change the count.
    const long n = alloc_watch::end().calls;
    free(p);
    EXPECT_EQ(n, 1);
}

TEST_F(Allocations, RequestsOnTheDirectTransportAllocateNothing)
{
    // Echo, and 8 bytes for an empty request (an empty YAKv1.1 reply is refused).
    peer_->set_handler([](const yak_peer::Request &r) {
        return r.payload.empty() ? yak_peer::pattern(8) : r.payload;
    });
    for (uint32_t version : {YAK_VERSION_1_1, YAK_VERSION_1_0}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(connect(version), 0);
        const std::string path = "/tmp/yak-alloc-" + std::to_string(getpid());
        const Bytes small = yak_peer::pattern(100);
        const Bytes big = yak_peer::pattern(100000);
        Bytes room(200000);
        ClientSourceBuffer src_small, src_big;
        client_source_buffer_init(&src_small, small.data(), static_cast<int>(small.size()));
        client_source_buffer_init(&src_big, big.data(), static_cast<int>(big.size()));
        ClientSource none;
        client_source_dummy_init(&none);
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, room.data(), static_cast<int>(room.size()));
        ClientSinkFile fsnk;
        client_sink_file_init(&fsnk, path.c_str());
        // Warm up what the C library sets up once (time zone for syslog, stdio).
        ASSERT_GE(yak_client_request(client_, 3, &src_small.base, &snk.base), 0);

        ClientSourceFile fsrc;
        client_source_file_init(&fsrc, path.c_str());
        // A failure is recorded in the client's own buffers. The first one
        // warms up what the C library sets up for the first error line,
        // which an untraced build writes nothing before.
        const yak_peer::Fault refusal = {yak_peer::FaultKind::business_error, 3, 0, 0x10};
        peer_->set_fault(refusal);
        ASSERT_EQ(yak_client_request(client_, 3, &src_small.base, &snk.base), -1);
        peer_->set_fault(refusal);

        alloc_watch::begin();
        const int failed = yak_client_request(client_, 3, &src_small.base, &snk.base);
        int results[5];
        results[0] = yak_client_request(client_, 3, &src_small.base, &snk.base);
        results[1] = yak_client_request(client_, 3, &none, &fsnk.base);
        results[2] = version == YAK_VERSION_1_1
                         ? yak_client_request(client_, 3, &src_big.base, &snk.base)
                         : 0;
        results[3] = yak_client_request(client_, 3, &src_small.base, &fsnk.base);
        results[4] = yak_client_request(client_, 3, &fsrc.base, &snk.base);
        const long allocations = alloc_watch::end().calls;
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(failed, -1);
        for (int r : results)
            EXPECT_GE(r, 0);
        EXPECT_EQ(results[0], 100);
        EXPECT_EQ(results[2], version == YAK_VERSION_1_1 ? 100000 : 0);
        yak_client_disconnect(client_);
        unlink(path.c_str());
    }
}

} // namespace
