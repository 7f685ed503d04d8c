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
volatile sig_atomic_t have_temporary = 0;
char temporary_path[PATH_MAX + 64];
char removed_line[PATH_MAX + 160];
char limit_reason[96];
char limit_line[128];
char signal_line[128];
char limit_output[4096];
volatile sig_atomic_t limit_output_size = 0;
// A bare descriptor, since the handler cannot use stdio: the signal may have come in the middle of
// a stdio call.
int message_fd = STDERR_FILENO;

void put_to(int fd, const char *text, size_t len)
{
    ssize_t ignored = write(fd, text, len);
    (void)ignored;
}

void put(const char *text)
{
    put_to(message_fd, text, strlen(text));
}

// Keeps to calls that are allowed in a signal handler, such as write, unlink and _exit, and to
// text formatted beforehand.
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
    if (sig == SIGALRM) {
        put_to(STDOUT_FILENO, limit_output, static_cast<size_t>(limit_output_size));
        _exit(kExitTimeout);
    }
    // Ended by the signal itself, as the shell expects: the handler's mask
    // holds it back until it is let through here.
    (void)signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    (void)raise(sig);
    (void)sigprocmask(SIG_UNBLOCK, &just, nullptr);
    // Reached only if the signal did not end the process; the status is then the shell's form, 130
    // for SIGINT (2).
    _exit(128 + sig);
}

} // namespace

void handle_interruptions(double max_time)
{
    message_fd = fileno(messages.out);
    (void)snprintf(signal_line, sizeof(signal_line), "%s: interrupted by ", messages.prog);
    (void)snprintf(limit_reason, sizeof(limit_reason), "gave up after %g s (--max-time)", max_time);
    (void)snprintf(limit_line, sizeof(limit_line), "%s: %s\n", messages.prog, limit_reason);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interruption;
    // With all signals held back during the handler, a second one cannot cut into the messages or
    // the removal.
    sigfillset(&sa.sa_mask);
    static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
    if (max_time > 0) {
        sigaction(SIGALRM, &sa, nullptr);
        itimerval limit;
        memset(&limit, 0, sizeof(limit));
        limit.it_value.tv_sec = static_cast<time_t>(max_time);
        // 2.5 becomes 2 s and 500000 us. The interval stays zero from the memset, so the alarm
        // comes once.
        limit.it_value.tv_usec =
            static_cast<suseconds_t>((max_time - static_cast<double>(limit.it_value.tv_sec)) * 1e6);
        // Less than a microsecond would round to zero in both fields, which turns the timer off
        // instead of firing it at once.
        if (limit.it_value.tv_sec == 0 && limit.it_value.tv_usec == 0)
            limit.it_value.tv_usec = 1;
        setitimer(ITIMER_REAL, &limit, nullptr);
    }
}

void interruption_messages_follow()
{
    // The handler uses a copy of the descriptor, so this has to be called again whenever
    // messages.out changes.
    message_fd = fileno(messages.out);
}

void guard_temporary(const char *temporary, const char *final_name)
{
    sigset_t all, old;
    sigfillset(&all);
    // Blocked while the path is rewritten, or the handler could unlink a half-written name. A null
    // `temporary` only drops the guard, and the file is then left alone.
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

void set_limit_output(const char *text, size_t len)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    // Text over 4096 bytes is dropped whole, not cut; a null `text` clears what was set before.
    if (text == nullptr || len > sizeof(limit_output))
        len = 0;
    if (len > 0)
        memcpy(limit_output, text, len);
    limit_output_size = static_cast<sig_atomic_t>(len);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

const char *max_time_reason()
{
    // Empty until handle_interruptions has formatted it.
    return limit_reason;
}

void note_open_line(bool open)
{
    line_open = open ? 1 : 0;
}

} // namespace yakv2_tools
