// SPDX-License-Identifier: MIT
// Long runs of every kind of conversation, with the process's open
// descriptors and resident memory sampled after every tenth of each run.
// After the first sample nothing may grow: a client that keeps a descriptor,
// a buffer or a libssh object per request or per connection shows here long
// before a device runs out.
//
// The peers (yak-peer, lux-peer and the SSH server) run as processes of
// their own, so the samples show the client alone. The run lengths come
// from the environment (see scripts/ci-soak.sh); the defaults are the short
// form CI runs.
//
// Every YAK packet is hex-dumped into the log by design. With no syslog
// daemon in the sandbox glibc would try to reach one for every line, which
// would make the runs measure glibc: syslog keeps only warnings and errors
// here, and the decorated lines still go (to /dev/null) for every packet.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "ssh_fixture.h"
#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

extern char **environ;

namespace
{

using Bytes = std::vector<uint8_t>;

long run_length(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

struct Sample {
    long fds = 0;
    long rss_kib = 0;
    long heap_kib = 0; // in use, for the record: the allocator's own view
};

Sample sample()
{
    Sample s;
    s.fds = yakv2_test::open_fds();
    const std::string status = yakv2_test::read_file("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    if (at != std::string::npos)
        s.rss_kib = strtol(status.c_str() + at + 6, nullptr, 10);
    s.heap_kib = static_cast<long>(mallinfo2().uordblks / 1024);
    return s;
}

// Resident memory moves by whole pages as the allocator and the stack
// settle; more than this over the first sample is growth.
constexpr long kRssSlackKib = 64;

// Runs `step` n times (it returns false on a failure, already reported) and
// samples after every tenth. The first sample is the baseline.
void soak(const char *what, long n, const std::function<bool(long)> &step)
{
    const Sample start = sample();
    printf("soak %s: %ld runs; before: fds %ld rss_kib %ld heap_kib %ld\n", what, n, start.fds,
           start.rss_kib, start.heap_kib);
    Sample first;
    for (int tenth = 1; tenth <= 10; tenth++) {
        for (long i = n * (tenth - 1) / 10; i < n * tenth / 10; i++)
            if (!step(i)) {
                ADD_FAILURE() << what << ": run " << i << " failed";
                return;
            }
        const Sample s = sample();
        printf("soak %s: %3d%%: fds %ld rss_kib %ld heap_kib %ld\n", what, tenth * 10, s.fds,
               s.rss_kib, s.heap_kib);
        fflush(stdout);
        if (tenth == 1) {
            first = s;
            continue;
        }
        EXPECT_LE(s.fds, first.fds) << what << " at " << tenth * 10 << "%";
        EXPECT_LE(s.rss_kib, first.rss_kib + kRssSlackKib) << what << " at " << tenth * 10 << "%";
    }
}

// A peer program, stopped with SIGTERM at the end of the test.
class Child
{
  public:
    explicit Child(std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

// Request i of a run: a payload of `size` bytes, its echo into memory or,
// every fifth time, into a file. 0 when the echo came back whole.
struct Mix {
    Bytes payload;
    Bytes reply;
    std::string file = "/run/soak-reply";

    // Sizes from empty to three chunks; a YAKv1.0 packet carries one.
    static size_t size_of(long i, bool one_packet)
    {
        static const size_t sizes[] = {0, 1, 100, 8156, 8157, 20000};
        return one_packet ? sizes[1 + i % 3] : sizes[i % 6];
    }

    int request(YakClient *c, long i, size_t size)
    {
        payload.assign(size, static_cast<uint8_t>(i));
        ClientSourceBuffer src;
        client_source_buffer_init(&src, payload.data(), static_cast<int>(size));
        ClientSinkBuffer buf;
        ClientSinkFile file_sink;
        ClientSink *snk = &buf.base;
        if (i % 5 == 0) {
            client_sink_file_init(&file_sink, file.c_str());
            snk = &file_sink.base;
        } else {
            reply.assign(size + 1, 0);
            client_sink_buffer_init(&buf, reply.data(), static_cast<int>(reply.size()));
        }
        // An empty request gets an empty echo, which a YAKv1.1 peer answers
        // as nothing: that is a refusal, and its -1 is soaked too.
        const int n = yak_client_request(c, 0x42, &src.base, snk);
        return size == 0 ? (n == -1 ? 0 : -2) : n - static_cast<int>(size);
    }
};

class Soak : public testing::Test
{
  protected:
    void SetUp() override
    {
        setlogmask(LOG_UPTO(LOG_WARNING));
        quiet_.emplace();
        peer_.emplace(std::vector<std::string>{YAKV2_YAK_PEER, "--echo", "-q"});
        ASSERT_TRUE(peer_->running());
        // The peer is up once it takes a connection.
        for (int i = 0; i < 100; i++) {
            YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
            c->version = YAK_VERSION_1_1;
            const bool up = yak_client_connect(c) == 0;
            yak_client_disconnect(c);
            yak_client_free(c);
            if (up)
                return;
            usleep(20000);
        }
        FAIL() << "yak-peer never listened";
    }
    std::optional<yakv2_test::QuietStderr> quiet_;
    std::optional<Child> peer_;
};

TEST_F(Soak, YakRequestsOverOneConnection)
{
    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    ASSERT_EQ(yak_client_connect(c), 0);
    Mix mix;
    soak("yak requests over one connection", run_length("YAKV2_SOAK_YAK_REQUESTS", 10000),
         [&](long i) { return mix.request(c, i, Mix::size_of(i, false)) == 0; });
    EXPECT_EQ(yak_client_disconnect(c), 0);
    yak_client_free(c);
}

TEST_F(Soak, DirectConnectDisconnectCycles)
{
    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    Mix mix;
    soak("direct connect/disconnect cycles", run_length("YAKV2_SOAK_DIRECT_CYCLES", 1000),
         [&](long i) {
             c->version = i % 2 ? YAK_VERSION_1_1 : YAK_VERSION_1_0;
             const bool ok =
                 yak_client_connect(c) == 0 && mix.request(c, i, Mix::size_of(i, true)) == 0;
             return yak_client_disconnect(c) == 0 && ok;
         });
    yak_client_free(c);
}

TEST_F(Soak, SshConnectDisconnectCycles)
{
    using namespace yakv2_ssh_test;
    use_server(Server::OpenSSH);
    write_file(kKnownHosts, known_hosts_line());
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    Mix mix;
    soak("ssh connect/disconnect cycles", run_length("YAKV2_SOAK_SSH_CYCLES", 100), [&](long i) {
        const bool ok = yak_client_connect(c) == 0 && mix.request(c, i, Mix::size_of(i, true)) == 0;
        return yak_client_disconnect(c) == 0 && ok;
    });
    yak_client_free(c);
}

TEST(SoakLux, Exchanges)
{
    yakv2_test::QuietStderr quiet;
    Child responder({YAKV2_LUX_PEER, "-q"});
    ASSERT_TRUE(responder.running());
    LuxClient *c = lux_client_new(nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    c->timeout = 1;
    Bytes payload(LUX_MAX_PAYLOAD), reply(LUX_MAX_PAYLOAD);
    auto exchange = [&](long i) {
        const int size = static_cast<int>(i % (LUX_MAX_PAYLOAD + 1));
        payload.assign(static_cast<size_t>(size), static_cast<uint8_t>(i));
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, payload.data(), size);
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
        return lux_client_send_request(c, 0x17, &src.base) == 0 &&
               lux_client_recv_reply(c, 0x17, &snk.base) == size;
    };
    // The responder is up once it answers.
    bool up = false;
    for (int i = 0; i < 50 && !up; i++)
        up = exchange(1);
    ASSERT_TRUE(up) << "lux-peer never answered";
    soak("lux exchanges", run_length("YAKV2_SOAK_LUX_EXCHANGES", 100000), exchange);
    lux_client_free(c);
}

} // namespace
