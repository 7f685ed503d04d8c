// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "cli.h"
#include "failure.h"

namespace yakv2_tools
{

namespace
{

// Everything the handler writes is made before a signal can come.
volatile sig_atomic_t line_open = 0;
// Nonzero only while temporary_path and removed_line both hold finished strings, so the handler
// may use them without further checks.
volatile sig_atomic_t have_temporary = 0;
char temporary_path[PATH_MAX + 64];
char removed_line[PATH_MAX + 160];
char limit_line[128];
char signal_line[128];
int message_fd = STDERR_FILENO;

// Keeps to strlen and write, since the signal may have landed inside a stdio call. A failed or
// short write is dropped because the process is ending anyway.
void put(const char *text)
{
    const size_t len = strlen(text);
    ssize_t ignored = write(message_fd, text, len);
    (void)ignored;
}

void on_interruption(int sig)
{
    if (line_open)
        put("\n");
    if (sig == SIGALRM)
        put(limit_line);
    else {
        // "PROG: interrupted by " is followed by the signal's name.
        put(signal_line);
        put(sig == SIGINT ? "SIGINT\n" : sig == SIGTERM ? "SIGTERM\n" : "SIGHUP\n");
    }
    if (have_temporary) {
        unlink(temporary_path);
        put(removed_line);
    }
    // _exit runs no destructors, so ReplyOutput never gets to remove its temporary file; that is
    // why the handler unlinks it first.
    if (sig == SIGALRM)
        _exit(kExitTimeout);
    // Ended by the signal itself, as the shell expects: the handler's mask
    // holds it back until it is let through here.
    (void)signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    (void)raise(sig);
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
    // Reached only if the raised signal did not end the process; SIGINT, number 2, would then give
    // status 130.
    _exit(128 + sig);
}

} // namespace

void handle_interruptions(double max_time)
{
    message_fd = fileno(messages.out);
    (void)snprintf(signal_line, sizeof(signal_line), "%s: interrupted by ", messages.prog);
    (void)snprintf(limit_line, sizeof(limit_line), "%s: gave up after %g s (--max-time)\n",
                   messages.prog, max_time);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interruption;
    // With every signal held back while the handler runs, a SIGTERM during a SIGINT cannot start a
    // second message or cleanup.
    sigfillset(&sa.sa_mask);
    static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
    if (max_time > 0) {
        sigaction(SIGALRM, &sa, nullptr);
        itimerval limit;
        memset(&limit, 0, sizeof(limit));
        limit.it_value.tv_sec = static_cast<time_t>(max_time);
        // A limit of 1.25 s becomes 1 second and 250000 microseconds. it_interval stays zero, so
        // the timer fires once.
        limit.it_value.tv_usec =
            static_cast<suseconds_t>((max_time - static_cast<double>(limit.it_value.tv_sec)) * 1e6);
        // A value of zero would disarm the timer, so a positive limit below one microsecond is
        // raised to one.
        if (limit.it_value.tv_sec == 0 && limit.it_value.tv_usec == 0)
            limit.it_value.tv_usec = 1;
        setitimer(ITIMER_REAL, &limit, nullptr);
    }
}

// start_logging calls this once hand_over_stderr has moved messages.out; otherwise the handler
// would keep writing to the earlier descriptor.
void interruption_messages_follow()
{
    message_fd = fileno(messages.out);
}

void guard_temporary(const char *temporary, const char *final_name)
{
    sigset_t all, old;
    sigfillset(&all);
    // No handler can run while the path, the line and the flag change, so it sees the old set or
    // the new one, never a mixture. A signal arriving meanwhile is delivered once the old mask is
    // back.
    sigprocmask(SIG_BLOCK, &all, &old);
    have_temporary = 0;
    if (temporary != nullptr) {
        (void)snprintf(temporary_path, sizeof(temporary_path), "%s", temporary);
        (void)snprintf(removed_line, sizeof(removed_line),
                       "%s: removed the partial reply; %s is as it was\n", messages.prog,
                       final_name);
        have_temporary = 1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void note_open_line(bool open)
{
    line_open = open ? 1 : 0;
}

} // namespace yakv2_tools
