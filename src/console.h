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
// from acquiring the console as one.
int open_console();

// Appends one line to the console, opened for that line only, so that a
// console which comes and goes never holds the caller up. Failures are
// ignored.
void console_line(const char *line, size_t len);

// SIGPIPE held off the calling thread while a write that may be lost runs,
// so that a reader gone from a pipe drops the line instead of ending the
// process. Only the SIGPIPE the write itself raised is taken back: one that
// was pending before stays for the process, whose own writes still get
// theirs once the mask is restored.
class SigpipeHold
{
  public:
    SigpipeHold();
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;
    // Reports the write's failure, errno as the write left it.
    void failed() { raised_ = errno == EPIPE; }

  private:
    sigset_t old_;
    bool pending_ = false;
    bool raised_ = false;
};

} // namespace yakv2
