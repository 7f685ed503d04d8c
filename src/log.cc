// Process logging: syslog plus a decorated line on stderr or the console.
#include "yakv2/log.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "console.h"

volatile sig_atomic_t debug_level = 999;
const char *log_name = "";

namespace
{

// Written by the SIGUSR2 handler, read by logging on any thread.
std::atomic<int> use_console{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGUSR2 handler must not take a lock");

struct sigaction old_sigusr1;
struct sigaction old_sigusr2;

void on_sigusr1(int)
{
    debug_level = (debug_level + 1) % 2;
}

void on_sigusr2(int)
{
    use_console.fetch_xor(1, std::memory_order_relaxed);
}

// One installer for both directions, so the saved actions always pair up.
void install_handlers(bool install)
{
    if (install) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: callers see EINTR and retry themselves
        sa.sa_handler = on_sigusr1;
        sigaction(SIGUSR1, &sa, &old_sigusr1);
        sa.sa_handler = on_sigusr2;
        sigaction(SIGUSR2, &sa, &old_sigusr2);
    } else {
        struct sigaction replaced;
        sigaction(SIGUSR1, &old_sigusr1, &replaced);
        old_sigusr1 = replaced;
        sigaction(SIGUSR2, &old_sigusr2, &replaced);
        old_sigusr2 = replaced;
    }
}

} // namespace

extern "C" {

void log_open(const char *name, int daemon)
{
    install_handlers(true);
    log_name = name;
    openlog(name, LOG_PID, daemon ? LOG_DAEMON : LOG_USER);
}

void log_close(void)
{
    install_handlers(false);
}

void log_print(const char *format, ...)
{
    // A lost line is not an error.
    const bool console = use_console.load(std::memory_order_relaxed) != 0;
    const int fd = console ? yakv2::open_console() : -1;
    if (console && fd < 0)
        return;
    va_list ap;
    va_start(ap, format);
    {
        yakv2::SigpipeHold hold;
        if ((console ? vdprintf(fd, format, ap) : vfprintf(stderr, format, ap)) < 0)
            hold.failed();
    }
    va_end(ap);
    if (console)
        close(fd);
}

void print_buffer(const void *buf, int len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    // A full line is 16 values, two spaces apart: 62 characters.
    char pstr[1024];
    size_t used = 0;
    for (int i = 1; i <= len; i++) {
        const unsigned b = bytes[i - 1];
        const int column = i % 16;
        if (column == 1)
            used = 0; // a new line: "xx "
        else
            pstr[used++] = ' '; // " xx " inside a line, " xx" at its end
        pstr[used++] = kHex[b >> 4];
        pstr[used++] = kHex[b & 0xf];
        if (column != 0)
            pstr[used++] = ' ';
        pstr[used] = '\0';
        if (column == 0)
            log_info("Info: %s", pstr);
    }
    if (len > 0 && len % 16 != 0)
        log_info("Info: %s", pstr);
}

} // extern "C"
