// SPDX-License-Identifier: MIT
// The process-wide logging state as a fresh process finds it: log_close
// without log_open, the trace switch before and after its first look at
// the environment, and the handler pair as set and read back. Nothing here
// logs in this process, so each forked child starts with the switch
// undecided.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
