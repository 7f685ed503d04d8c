// SPDX-License-Identifier: MIT
// yak_bench [MiB]: one YAKv1.1 round trip of MiB mebibytes (default 64) to
// the reference peer on loopback, echoed back; prints the time and the heap
// allocations made inside yak_client_request. Then the same payload from a
// file, begun with yak_client_request_start and stepped from a poll loop:
// how long its start call and its longest call took. Run inside the test
// sandbox:
//   tests/sandbox/sandbox.sh build/tests/yak_bench 64
// Every packet is hex-dumped by the library, so the time is mostly logging:
// stderr goes to /dev/null and syslog to a reader that discards it, as a
// device's syslog daemon would take it.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "alloc_watch.h"
#include "capture.h"
#include "valgrind.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

namespace
{

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The payload from a file, by steps: false when the reply is not the payload.
bool file_by_steps(YakClient *client, const std::vector<uint8_t> &payload,
                   std::vector<uint8_t> &reply)
{
    char path[] = "/tmp/yak_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
        return false;
    close(fd);
    ClientSourceFile src;
    ClientSinkBuffer snk;
    client_source_file_init(&src, path);
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    int n;
    double first_ms;
    double most_ms = 0;
    long calls = 1;
    {
        yakv2_test::QuietStderr quiet;
        if (yak_client_connect(client) < 0)
            return false;
        auto start = Clock::now();
        n = yak_client_request_start(client, 0x10, &src.base, &snk.base);
        first_ms = ms_since(start);
        while (n == YAKV2_PENDING) {
            pollfd pfd;
            const int ready = poll(&pfd, 1, yak_client_pollfd(client, &pfd));
            start = Clock::now();
            n = yak_client_step(client, ready > 0 ? pfd.revents : short{0});
            most_ms = std::max(most_ms, ms_since(start));
            calls++;
        }
        yak_client_disconnect(client);
    }
    unlink(path);
    printf("the same from a file, by steps: the start call %.2f ms, the longest step %.2f ms, "
           "%ld calls\n",
           first_ms, most_ms, calls);
    return n == static_cast<int>(payload.size()) && reply == payload;
}

} // namespace

int main(int argc, char **argv)
{
    if (!yakv2_test::in_sandbox()) {
        fprintf(stderr, "yak_bench: run it inside tests/sandbox/sandbox.sh\n");
        return 77;
    }
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
    const size_t size = yakv2_test::large_transfer(mib << 20);
    yakv2_test::SyslogListener drain("/dev/log", false); // read and forget, as syslogd would
    yak_peer::Options options;
    options.record = false;
    yak_peer::Peer peer(options);
    if (!peer.start()) {
        perror("yak_bench: peer");
        return 1;
    }
    const std::vector<uint8_t> payload = yak_peer::pattern(size, 7);
    std::vector<uint8_t> reply(size);
    YakClient *client = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    client->version = YAK_VERSION_1_1;
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(size));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(size));

    int n;
    double seconds;
    long allocations;
    {
        yakv2_test::QuietStderr quiet;
        if (yak_client_connect(client) < 0)
            return 1;
        const auto start = std::chrono::steady_clock::now();
        alloc_watch::begin();
        n = yak_client_request(client, 0x10, &src.base, &snk.base);
        allocations = alloc_watch::end().calls;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        yak_client_disconnect(client);
    }
    yak_client_free(client);
    const bool ok = n == static_cast<int>(size) && reply == payload;
    const double mebibytes = static_cast<double>(size) / (1 << 20);
    printf("YAKv1.1 round trip of %.4g MiB each way: %.2f s (%.1f MiB/s), reply %s\n", mebibytes,
           seconds, 2.0 * mebibytes / seconds, ok ? "verified" : "WRONG");
    printf("heap allocations inside yak_client_request: %ld\n", allocations);
    std::fill(reply.begin(), reply.end(), 0);
    client = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    client->version = YAK_VERSION_1_1;
    const bool file_ok = file_by_steps(client, payload, reply);
    yak_client_free(client);
    return ok && file_ok && allocations == 0 ? 0 : 1;
}
