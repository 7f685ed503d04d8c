// SPDX-License-Identifier: MIT
// Test support: read what the library logs, for real.
//
// SyslogListener binds the datagram socket /dev/log (only inside the test
// sandbox, where /dev is the test's own tmpfs) and keeps draining it on a
// thread, so syslog() in the code under test never blocks.
// StderrCapture points fd 2 at a temporary file for its lifetime.
#pragma once

#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// For tests that read the library's info lines or its console trace: a
// library built with YAKV2_TRACE=OFF writes neither.
#define YAKV2_REQUIRE_TRACE()                                                                      \
    do {                                                                                           \
        if (!YAKV2_TRACE)                                                                          \
            GTEST_SKIP() << "the library is built with YAKV2_TRACE=OFF: no info lines";            \
    } while (0)

namespace yakv2_test
{

// True inside tests/sandbox/sandbox.sh.
bool in_sandbox();

struct SyslogLine {
    int priority = -1; // facility * 8 + severity
    std::string ident; // the identity before "[pid]: "
    int pid = -1;
    std::string text; // the message itself
    std::string raw;  // the datagram as received
    int severity() const { return priority & 7; }
    int facility() const { return priority >> 3; }
};

class SyslogListener
{
  public:
    // keep_lines false: read and forget, as a device's syslog daemon would,
    // for runs that log far more than a test wants to hold.
    explicit SyslogListener(const char *path = "/dev/log", bool keep_lines = true);
    ~SyslogListener();
    SyslogListener(const SyslogListener &) = delete;
    SyslogListener &operator=(const SyslogListener &) = delete;

    std::vector<SyslogLine> lines();
    std::vector<std::string> texts();
    void clear();
    // Waits until a line with exactly this text has arrived.
    bool wait_for(const std::string &text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits until `count` lines have arrived in all.
    bool wait_count(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool contains(const std::string &text);
    // Stops listening and removes the socket, so later lines are dropped.
    // Before a fork: the child of a process with threads holds blocks that
    // only those threads referred to, which valgrind reports as lost.
    void stop();

  private:
    void run();
    std::string path_;
    bool keep_lines_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SyslogLine> lines_;
    std::thread thread_;
};

// The warning and error lines that reached `syslog` since it was last
// cleared, in order, and clears it. A marker line of its own shows that
// every line logged before the call has arrived; without it within 5 s
// the result is one line saying so.
std::vector<std::string> take_problems(SyslogListener &syslog);

class StderrCapture
{
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text() const; // everything written to fd 2 so far
  private:
    int saved_ = -1;
    int file_ = -1;
};

// Points the stderr stream at /dev/null for its lifetime: large transfers
// log every byte. Descriptor 2 itself stays, so sanitizer reports are still
// seen. Only for the thread that logs; the stream pointer is swapped.
class QuietStderr
{
  public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    FILE *saved_ = nullptr;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// The process's open descriptors, not counting the one that lists them.
int open_fds();
// One "fd -> target" line per open descriptor, to show what was left open.
std::string open_fd_list();

} // namespace yakv2_test
