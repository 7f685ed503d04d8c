// SPDX-License-Identifier: MIT
#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace yakv2
{

namespace
{

sigset_t sigpipe_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// The outermost hold of this thread. Initial-exec: a few bytes of static TLS,
// reached without __tls_get_addr and so without a run-time need of ld.so.
__attribute__((tls_model("initial-exec"))) thread_local SigpipeHold *holding = nullptr;

} // namespace

int open_console(bool wait)
{
    return open("/dev/console",
                O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK));
}

void console_write(const char *line, size_t len, bool wait)
{
    const int fd = open_console(wait);
    if (fd < 0)
        return;
    {
        SigpipeHold hold(fd);
        if (write(fd, line, len) < 0)
            hold.failed();
    }
    close(fd);
    // The analyser misses that the hold's destructor clears `holding`.
} // NOLINT(clang-analyzer-core.StackAddressEscape)

SigpipeHold::SigpipeHold(int fd)
{
    if (holding) {
        outer_ = holding;
        active_ = false;
        return;
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        active_ = false;
        return;
    }
    const sigset_t set = sigpipe_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    holding = this;
}

SigpipeHold::~SigpipeHold()
{
    if (!active_)
        return;
    holding = nullptr;
    const int saved = errno;
    // A failed write to a pipe queues its SIGPIPE for this thread, which
    // sigtimedwait takes before one sent to the whole process.
    sigset_t now_pending;
    if (raised_ && !pending_ && sigpending(&now_pending) == 0 &&
        sigismember(&now_pending, SIGPIPE) == 1) {
        const sigset_t set = sigpipe_set();
        const timespec now = {0, 0};
        while (sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
}

} // namespace yakv2
