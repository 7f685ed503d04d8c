// SPDX-License-Identifier: MIT
// The process-wide logging state as a fresh process finds it: log_close
// without log_open, the trace switch before and after its first look at
// the environment, and the handler pair as set and read back. Nothing here
// logs in this process but through a handler that takes every message, so
// each forked child starts with the switch undecided.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alloc_watch.h"
#include "valgrind.h"
#include "yakv2/log.h"

TEST(LogClose, WithoutOpenInstallsTheDefaultActions)
{
    struct sigaction mine;
    memset(&mine, 0, sizeof(mine));
    sigemptyset(&mine.sa_mask);
    mine.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &mine, nullptr);
    sigaction(SIGUSR2, &mine, nullptr);

    log_close();
    for (int sig : {SIGUSR1, SIGUSR2}) {
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "sig " << sig;
    }
    EXPECT_EQ(debug_level, 999);
    EXPECT_STREQ(log_name, "");
}

// YAKV2_TRACE=0 in the environment switches the trace off at the first
// look; a switch by the application before that look wins, and one after
// it is obeyed. A build without trace is off in every row.
TEST(TraceSwitch, EnvironmentIsReadAtTheFirstLookOnly)
{
    struct Case {
        const char *name;
        const char *env;   // YAKV2_TRACE, or unset
        int set_before;    // yakv2_set_trace() before the first look, -1 none
        const char *later; // YAKV2_TRACE after the first look, or unchanged
        int set_after;     // yakv2_set_trace() after it, -1 none
        bool on;
    };
    const Case cases[] = {
        {"unset", nullptr, -1, nullptr, -1, true},
        {"0", "0", -1, nullptr, -1, false},
        {"1", "1", -1, nullptr, -1, true},
        {"empty", "", -1, nullptr, -1, true},
        {"0, switched on before the first look", "0", 1, nullptr, -1, true},
        {"unset, switched off before the first look", nullptr, 0, nullptr, -1, false},
        {"0, changed to 1 after the first look", "0", -1, "1", -1, false},
        {"unset, changed to 0 after the first look", nullptr, -1, "0", -1, true},
        {"0, switched on after the first look", "0", -1, nullptr, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.env != nullptr)
                setenv("YAKV2_TRACE", c.env, 1);
            else
                unsetenv("YAKV2_TRACE");
            if (c.set_before >= 0)
                yakv2_set_trace(c.set_before);
            yakv2_trace(); // the first look
            if (c.later != nullptr)
                setenv("YAKV2_TRACE", c.later, 1);
            if (c.set_after >= 0)
                yakv2_set_trace(c.set_after);
            _exit(yakv2_trace() == 1 ? 1 : yakv2_trace() == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.on && YAKV2_TRACE ? 1 : 0);
    }
}

namespace
{

int handler_a(void *, int, const char *, int, const char *)
{
    return 0;
}
int handler_b(void *, int, const char *, int, const char *)
{
    return 1;
}

} // namespace

// The pair reads back as it was set, the same pair set again included;
// a null handler removes it, and its context with it.
TEST(LogHandler, PairReadsBackAsSet)
{
    int x = 0, y = 0;
    void *context = &x;
    EXPECT_EQ(yakv2_get_log_handler(&context), nullptr);
    EXPECT_EQ(context, nullptr);
    struct Step {
        yakv2_log_handler_fn fn;
        void *context;
    };
    const Step steps[] = {{handler_a, &x}, {handler_b, &y},      {handler_a, &y},
                          {handler_a, &x}, {handler_b, nullptr}, {nullptr, &x}};
    for (const Step &s : steps) {
        ASSERT_EQ(yakv2_set_log_handler(s.fn, s.context), 0);
        context = &context;
        EXPECT_EQ(yakv2_get_log_handler(&context), s.fn);
        EXPECT_EQ(context, s.fn != nullptr ? s.context : nullptr);
        EXPECT_EQ(yakv2_get_log_handler(nullptr), s.fn);
    }
}

// A program that sets a handler for each request and puts the old one back
// makes a new pair every time: each set is as cheap as the first, and none
// allocates, so the pairs gone by take no memory.
TEST(LogHandler, PairsComeAndGoWithoutAllocating)
{
    constexpr uintptr_t kPairs = 50000;
    alloc_watch::begin();
    for (uintptr_t i = 1; i <= kPairs; i++) {
        void *const context = reinterpret_cast<void *>(i * 8);
        ASSERT_EQ(yakv2_set_log_handler(i % 2 ? handler_a : handler_b, context), 0);
        void *back = nullptr;
        ASSERT_EQ(yakv2_get_log_handler(&back), i % 2 ? handler_a : handler_b);
        ASSERT_EQ(back, context);
    }
    ASSERT_EQ(yakv2_set_log_handler(nullptr, nullptr), 0);
    const alloc_watch::Result r = alloc_watch::end();
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(r.leaked_blocks, 0u);
}

namespace
{

// The context of a pair tells which handler it was set with: odd ones go
// with `odd`, even ones with `even`. Both take every message, so nothing is
// written.
std::atomic<long> mixed{0};
std::atomic<long> handled{0};
bool odd_context(void *context)
{
    return reinterpret_cast<uintptr_t>(context) / 8 % 2 == 1;
}
int odd(void *context, int, const char *, int, const char *)
{
    handled++;
    if (!odd_context(context))
        mixed++;
    return 1;
}
int even(void *context, int, const char *, int, const char *)
{
    handled++;
    if (odd_context(context))
        mixed++;
    return 1;
}

// A new pair for each call, odd and even in turn; a signal handler's sets
// take theirs from the same count.
std::atomic<uintptr_t> pairs_made{0};
void set_new_pair()
{
    const uintptr_t n = pairs_made.fetch_add(1);
    yakv2_set_log_handler(n % 2 ? odd : even, reinterpret_cast<void *>(n * 8));
}

// Sets more pairs than there are places for them, from inside whatever the
// thread was doing: a read or a set that it interrupted finds the place of
// its pair written again when it goes on.
void on_signal(int)
{
    for (int i = 0; i < 40; i++)
        set_new_pair();
}

} // namespace

// Several threads set ever new pairs while others log and read the pair
// back, and signals set more in the middle of the reads and the sets: the few
// places pairs live are written again and again under the readers, and no
// message and no read ever finds one pair's handler with another's context.
TEST(LogHandler, PairsSetOnSeveralThreadsNeverMix)
{
    constexpr int kSetters = 8, kReaders = 4;
    // valgrind runs one thread at a time, and the spinning ones the longest.
    const int signals = yakv2_test::under_valgrind() ? 40 : 4000;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_signal;
    ASSERT_EQ(sigaction(SIGRTMIN, &sa, &old), 0);
    set_new_pair();
    std::atomic<bool> signalling{true};
    std::vector<std::thread> setters, readers;
    for (int t = 0; t < kSetters; t++) {
        setters.emplace_back([&signalling] {
            while (signalling)
                set_new_pair();
        });
    }
    std::atomic<long> reads{0};
    for (int t = 0; t < kReaders; t++) {
        readers.emplace_back([&signalling, &reads] {
            const unsigned char byte = 0x5a;
            for (long i = 0; signalling; i++) {
                if (i % 256 == 0) {
                    print_buffer(&byte, 1);
                    reads++;
                }
                void *context = nullptr;
                const yakv2_log_handler_fn fn = yakv2_get_log_handler(&context);
                if (fn != (odd_context(context) ? odd : even))
                    mixed++;
            }
        });
    }
    // Into readers and setters in turn; all of them before any thread is
    // joined.
    for (int i = 0; i < signals; i++) {
        std::thread &to = i % 2 ? readers[i / 2 % kReaders] : setters[i / 2 % kSetters];
        pthread_kill(to.native_handle(), SIGRTMIN);
        usleep(20);
    }
    signalling = false;
    for (std::thread &t : setters)
        t.join();
    for (std::thread &t : readers)
        t.join();
    sigaction(SIGRTMIN, &old, nullptr);
    ASSERT_EQ(yakv2_set_log_handler(nullptr, nullptr), 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(handled, reads);
}
