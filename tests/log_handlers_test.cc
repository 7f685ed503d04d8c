// log_close in a process that never called log_open: it puts back the
// empty saved actions, that is, the default ones.
#include <signal.h>
#include <string.h>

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
