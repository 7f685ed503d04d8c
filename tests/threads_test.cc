// SPDX-License-Identifier: MIT
// Separate clients on separate threads are independent. Eight threads, each
// with its own direct YAK client, its own SSH YAK client (through a real
// OpenSSH server) and its own LUX client, converse with the reference peers
// at the same time while SIGUSR1 and SIGUSR2 keep arriving on them: the
// logging switches, which interrupt waits and move the decorated lines
// between stderr and the console. Meanwhile another thread switches the
// trace and the message handler back and forth. Every reply must be the
// thread's own, byte for byte, and every handler call must carry its own
// context. scripts/ci-tsan.sh runs this under ThreadSanitizer, where
// any data race fails it.
#include <errno.h>
#include <syslog.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "lux_responder.h"
#include "ssh_fixture.h"
#include "valgrind.h"
#include "yak_peer.h"
#include "yakv2/log.h"
#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

using namespace yakv2_ssh_test;
using Bytes = std::vector<uint8_t>;

namespace
{

constexpr int kThreads = 8;

class Failures
{
  public:
    void add(int thread, const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mu_);
        list_.push_back("thread " + std::to_string(thread) + ": " + what);
    }
    std::vector<std::string> list()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return list_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> list_;
};

// A payload no other thread and no other round sends.
Bytes payload_of(int thread, int round, size_t size)
{
    return yak_peer::pattern(size, static_cast<uint32_t>(thread * 1000 + round + 1));
}

bool yak_round_trip(YakClient *c, uint16_t opcode, const Bytes &payload)
{
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    Bytes reply(payload.size() + 1);
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    const int n = yak_client_request(c, opcode, &src.base, &snk.base);
    return n == static_cast<int>(payload.size()) &&
           std::equal(payload.begin(), payload.end(), reply.begin());
}

// A LUX wait is not resumed after a signal (the caller asks again, and
// the reply is still queued); any other failure counts.
int lux_recv_retrying(LuxClient *c, uint16_t opcode, ClientSink *snk)
{
    for (;;) {
        const int n = lux_client_recv_reply(c, opcode, snk);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// One thread's conversations: the direct client reconnects every round,
// the SSH client keeps its connection, the LUX client sends one request
// and takes its reply per round.
void converse(int t, int rounds, Failures &failures, std::atomic<int> &finished)
{
    struct Finish {
        std::atomic<int> &n;
        ~Finish() { n++; }
    } finish{finished};
    const uint32_t version = t % 2 ? YAK_VERSION_1_0 : YAK_VERSION_1_1;
    YakClient *direct = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    YakClient *ssh = new_client(Auth::PublicKey);
    LuxClient *lux = lux_client_new(nullptr, nullptr);
    if (!direct || !ssh || !lux) {
        failures.add(t, "a client could not be created");
        return;
    }
    direct->version = version;
    ssh->version = version;
    if (yak_client_connect(ssh) != 0)
        failures.add(t, "SSH connect");
    const uint16_t opcode = static_cast<uint16_t>(0x100 + t);
    for (int r = 0; r < rounds; r++) {
        const Bytes a = payload_of(t, r, 100 + static_cast<size_t>(r * 997 + t * 31) % 6000);
        if (yak_client_connect(direct) != 0 || !yak_round_trip(direct, opcode, a) ||
            yak_client_disconnect(direct) != 0)
            failures.add(t, "direct round " + std::to_string(r));
        const Bytes b = payload_of(t, r + 500, 50 + static_cast<size_t>(r * 389) % 3000);
        if (!yak_round_trip(ssh, opcode, b))
            failures.add(t, "SSH round " + std::to_string(r));

        const Bytes d =
            payload_of(t, r + 900, 1 + static_cast<size_t>(r * 53 + t) % LUX_MAX_PAYLOAD);
        ClientSourceBuffer src;
        client_source_buffer_init(&src, d.data(), static_cast<int>(d.size()));
        Bytes got(LUX_MAX_PAYLOAD);
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, got.data(), static_cast<int>(got.size()));
        if (lux_client_send_request(lux, opcode, &src.base) != 0 ||
            lux_recv_retrying(lux, opcode, &snk.base) != static_cast<int>(d.size()) ||
            !std::equal(d.begin(), d.end(), got.begin()))
            failures.add(t, "LUX round " + std::to_string(r));
    }
    if (yak_client_disconnect(ssh) != 0)
        failures.add(t, "SSH disconnect");
    yak_client_free(direct);
    yak_client_free(ssh);
    lux_client_free(lux);
}

// Two handlers, each to be called with its own context only: a message
// that saw one handler with the other's context would count as wrong.
struct HandlerSeen {
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
};
HandlerSeen seen_a, seen_b;
int check_message(HandlerSeen &mine, void *context, int level, const char *function,
                  const char *text)
{
    mine.calls++;
    if (context != &mine || function == nullptr || text == nullptr ||
        (level != LOG_ERR && level != LOG_WARNING && level != LOG_INFO &&
         level != YAKV2_LOG_CONSOLE))
        mine.wrong++;
    return 0;
}
int handler_a(void *context, int level, const char *function, int, const char *text)
{
    return check_message(seen_a, context, level, function, text);
}
int handler_b(void *context, int level, const char *function, int, const char *text)
{
    return check_message(seen_b, context, level, function, text) + 1; // takes the message
}

using ThreadsTest = OpenSshTest;

} // namespace

TEST_F(ThreadsTest, ClientsOnEightThreadsConverseAtOnceUnderLoggingSignals)
{
    yakv2_test::SyslogListener drain("/dev/log", false);
    yakv2_test::QuietStderr quiet;
    yak_peer::Options po;
    po.record = false;
    yak_peer::Peer peer(po);
    ASSERT_TRUE(peer.start()) << "cannot listen on 127.0.0.1:20002";
    yakv2_test::LuxResponder::Options lo;
    lo.record = false;
    yakv2_test::LuxResponder responder(lo);
    ASSERT_EQ(responder.error(), "");
    log_open("yak-threads", 0);

    // valgrind runs one thread at a time: fewer rounds there.
    const int rounds = yakv2_test::under_valgrind() ? 3 : 40;
    Failures failures;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++)
        workers.emplace_back(converse, t, rounds, std::ref(failures), std::ref(finished));

    // Signals stop before any worker is joined: a finished but unjoined
    // thread may still be signalled, a joined one not.
    std::atomic<int> signals{0};
    std::thread storm([&] {
        std::mt19937 rng(7);
        std::vector<pthread_t> targets;
        for (std::thread &w : workers)
            targets.push_back(w.native_handle());
        while (finished < kThreads) {
            const int sig = rng() % 2 ? SIGUSR1 : SIGUSR2;
            if (rng() % 4 == 0)
                kill(getpid(), sig);
            else
                pthread_kill(targets[rng() % targets.size()], sig);
            signals++;
            usleep(2000);
        }
    });
    // The trace and the handler pair change under the workers' feet.
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        for (int i = 0; finished < kThreads; i++) {
            yakv2_set_trace(i % 3 != 2);
            const int pick = i % 5;
            if (pick == 4)
                yakv2_set_log_handler(nullptr, nullptr);
            else if (pick % 2 == 0)
                yakv2_set_log_handler(handler_a, &seen_a);
            else
                yakv2_set_log_handler(handler_b, &seen_b);
            void *context = nullptr;
            const yakv2_log_handler_fn now = yakv2_get_log_handler(&context);
            if ((now == handler_a && context != &seen_a) ||
                (now == handler_b && context != &seen_b))
                seen_a.wrong++;
            switches++;
            usleep(500);
        }
    });
    storm.join();
    switcher.join();
    for (std::thread &w : workers)
        w.join();
    log_close();
    yakv2_set_log_handler(nullptr, nullptr);
    yakv2_set_trace(1);

    for (const std::string &f : failures.list())
        ADD_FAILURE() << f;
    EXPECT_GT(signals.load(), 10);
    EXPECT_GT(switches.load(), 10);
    EXPECT_EQ(seen_a.wrong.load(), 0);
    EXPECT_EQ(seen_b.wrong.load(), 0);
    if (YAKV2_TRACE) {
        EXPECT_GT(seen_a.calls.load(), 0);
        EXPECT_GT(seen_b.calls.load(), 0);
    }
}
