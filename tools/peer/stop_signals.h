// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM for a peer's loop: blocked, and taken through a
// descriptor the loop watches beside its sockets.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>

namespace yakv2_tools
{

inline int stop_signals_fd()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

} // namespace yakv2_tools
