// SPDX-License-Identifier: MIT
#include "capture.h"

#include <dirent.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace yakv2_test
{

// Only the exact value "1" counts: with the variable unset, empty or set to anything else, the
// answer is false.
bool in_sandbox()
{
    const char *v = getenv("YAKV2_SANDBOX");
    return v && strcmp(v, "1") == 0;
}

namespace
{

// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" as glibc's syslog() sends it.
SyslogLine parse(const std::string &raw)
{
    // Example: "<13>Jan  2 03:04:05 yak[42]: hi" gives priority 13 and moves `at` to 4, then past
    // the timestamp to 20; ident is "yak", pid 42 and text "hi". A part that is not found keeps
    // its default, so priority or pid stays -1.
    SyslogLine line;
    line.raw = raw;
    size_t at = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        const size_t close = raw.find('>');
        if (close != std::string::npos) {
            line.priority = atoi(raw.substr(1, close - 1).c_str());
            at = close + 1;
        }
    }
    // Skip the 15-character timestamp and its trailing space.
    if (raw.size() >= at + 16)
        at += 16;
    // The first ": " after the timestamp ends the identity, so a later ": " inside the message
    // stays in the text. Without one, the whole rest becomes the text and ident stays empty.
    const size_t colon = raw.find(": ", at);
    if (colon == std::string::npos) {
        line.text = raw.substr(at);
        return line;
    }
    std::string ident = raw.substr(at, colon - at);
    const size_t bracket = ident.rfind('[');
    if (bracket != std::string::npos && ident.back() == ']') {
        // atoi stops at the closing bracket, so it needs no trimming.
        line.pid = atoi(ident.substr(bracket + 1).c_str());
        ident.resize(bracket);
    }
    line.ident = ident;
    line.text = raw.substr(colon + 2);
    return line;
}

} // namespace

SyslogListener::SyslogListener(const char *path, bool keep_lines)
    : path_(path), keep_lines_(keep_lines)
{
    // Checked before anything is touched, because the unlink below would take a real system's log
    // socket away from its daemon.
    if (!in_sandbox()) {
        fprintf(stderr, "SyslogListener refuses to bind %s outside the test sandbox\n", path);
        abort();
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) < 0) {
        perror("SyslogListener");
        abort();
    }
    // Asks for 4 MiB, so that a burst of lines can queue while the thread is busy. The result is
    // ignored: a smaller buffer still works.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
    // bind fails when the path already exists, even if it is only a socket file left by an earlier
    // run.
    unlink(path);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        perror("SyslogListener bind");
        abort();
    }
    // Sending to a Unix socket needs write permission on its path, which the umask may have
    // removed at bind.
    chmod(path, 0666);
    // Started last, since run() uses the socket and the stop pipe at once.
    thread_ = std::thread([this] { run(); });
}

SyslogListener::~SyslogListener()
{
    stop();
}

void SyslogListener::stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit stop(). Lines
    // already kept can still be read afterwards.
    if (!thread_.joinable())
        return;
    (void)!write(stop_[1], "x", 1);
    // The thread must be gone before the descriptors are closed, because run() polls and reads
    // them.
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(path_.c_str());
}

void SyslogListener::run()
{
    static char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n > 0 && keep_lines_) {
                std::string raw(buf, static_cast<size_t>(n));
                // Trailing NULs would otherwise become part of the text and defeat the exact
                // comparisons in contains() and wait_for().
                while (!raw.empty() && (raw.back() == '\0'))
                    raw.pop_back();
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(parse(raw));
                cv_.notify_all();
            }
            continue; // drain everything before looking at the stop pipe
        }
        // Reached only when no datagram was readable, so lines queued before stop() are stored
        // before the thread ends.
        if (fds[1].revents & POLLIN)
            return;
    }
}

std::vector<SyslogLine> SyslogListener::lines()
{
    // Returns a copy made under the lock, so the caller can walk it while the thread appends.
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::vector<std::string> SyslogListener::texts()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto &l : lines_)
        out.push_back(l.text);
    return out;
}

void SyslogListener::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}

bool SyslogListener::contains(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &l : lines_)
        if (l.text == text)
            return true;
    return false;
}

bool SyslogListener::wait_for(const std::string &text, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The lines already held are checked before sleeping, so one that came before the call counts
    // too. False means the limit passed.
    return cv_.wait_for(lock, limit, [&] {
        for (const auto &l : lines_)
            if (l.text == text)
                return true;
        return false;
    });
}

bool SyslogListener::wait_count(size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mu_);
    // Counts what is held since the last clear(). A listener with keep_lines false holds nothing,
    // so any count above 0 times out.
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
}

std::vector<std::string> take_problems(SyslogListener &syslog)
{
    // Logged at LOG_NOTICE (5), which is above LOG_WARNING (4), so the filter below leaves the
    // marker out of the result.
    static const char kMarker[] = "-- all lines before this one --";
    ::syslog(LOG_NOTICE, "%s", kMarker);
    std::vector<std::string> out;
    if (!syslog.wait_for(kMarker))
        return {"(the marker line never arrived)"};
    // Lower numbers are more severe. A line without a priority has -1, whose low three bits give
    // 7, so it is not reported.
    for (const auto &l : syslog.lines())
        if (l.severity() <= LOG_WARNING)
            out.push_back(l.text);
    // Removes the marker as well; left in place, it would satisfy the next call's wait before that
    // call's own marker arrived.
    syslog.clear();
    return out;
}

StderrCapture::StderrCapture()
{
    char path[] = "/tmp/yakv2-stderr.XXXXXX";
    file_ = mkstemp(path);
    // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even
    // if the test crashes.
    unlink(path);
    // Text buffered earlier must go to the old destination before descriptor 2 is switched; the
    // destructor flushes for the same reason in reverse.
    fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string StderrCapture::text() const
{
    fflush(stderr);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // pread leaves the file offset alone. Descriptor 2 shares that offset, so a plain read or
        // seek here would move where the next write lands.
        const ssize_t n = pread(file_, buf, sizeof(buf), at);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

QuietStderr::QuietStderr()
{
    fflush(stderr);
    // If the open fails, saved_ stays null, stderr remains as it was and the destructor does
    // nothing.
    if (FILE *null = fopen("/dev/null", "we")) {
        saved_ = stderr;
        stderr = null;
    }
}

QuietStderr::~QuietStderr()
{
    if (saved_) {
        fclose(stderr);
        stderr = saved_;
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    // Takes off the directory's own descriptor: with 0, 1 and 2 open, the loop sees four entries
    // and the result is 3.
    return n - 1;
}

std::string open_fd_list()
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so one byte of the zeroed buffer is held back for it. The
        // directory's own descriptor appears in this list, unlike in the count above.
        if (e->d_name[0] != '.' && readlink(link.c_str(), target, sizeof(target) - 1) > 0)
            out += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
    return out;
}

} // namespace yakv2_test
