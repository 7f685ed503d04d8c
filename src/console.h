// SPDX-License-Identifier: MIT
// The two places the library writes lines nobody may wait for or die of:
// the system console and standard error.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stddef.h>

namespace yakv2
{

// "/dev/console" opened for appending, or -1. Not fopen(.., "w"): that would
// create a regular file where the device is missing and truncate a console
// that is a file; O_NOCTTY keeps a process without a controlling terminal
// from acquiring the console as one. Without `wait` it is opened
// O_NONBLOCK: a console nobody reads (a pipe without a reader, or a full
// one; a serial line that is stopped) then fails the open or the write at
// once.
int open_console(bool wait);

// Appends one line to the console, opened for that line only, so that a
// console which comes and goes never holds the caller up. Failures are
// ignored; without `wait` so is a line the console cannot take at once.
void console_write(const char *line, size_t len, bool wait);

// SIGPIPE held off the calling thread while a write that may be lost runs,
// so that a reader gone from a pipe drops the line instead of ending the
// process. Only the SIGPIPE the write itself raised is taken back: one that
// was pending before stays for the process, whose own writes still get
// theirs once the mask is restored.
//
// Holds nest: inside one, a hold costs nothing and hands a failure to the
// outermost, which a traced YAK operation takes once around its hundreds of
// lines (kWide) so that each line costs one syslog() and one write.
class SigpipeHold
{
  public:
    // For any write, whatever it goes to.
    static constexpr int kWide = -1;
    // Only a pipe or a socket can raise SIGPIPE: for a write to anything
    // else (a file, a terminal, /dev/null) the hold costs one fstat and
    // changes nothing. A negative fd (kWide, a stream without one) is held.
    explicit SigpipeHold(int fd);
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;
    // Reports the write's failure, errno as the write left it.
    void failed()
    {
        if (errno == EPIPE)
            (outer_ ? outer_ : this)->raised_ = true;
    }

  private:
    sigset_t old_;
    SigpipeHold *outer_ = nullptr; // the hold this one is inside
    bool active_ = true;
    bool pending_ = false;
    bool raised_ = false;
};

} // namespace yakv2
