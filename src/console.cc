#include "console.h"

#include <fcntl.h>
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

} // namespace

int open_console()
{
    return open("/dev/console", O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
}

void console_line(const char *line, size_t len)
{
    const int fd = open_console();
    if (fd < 0)
        return;
    {
        SigpipeHold hold;
        if (write(fd, line, len) < 0)
            hold.failed();
    }
    close(fd);
}

SigpipeHold::SigpipeHold()
{
    const sigset_t set = sigpipe_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold()
{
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
