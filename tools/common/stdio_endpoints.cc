// SPDX-License-Identifier: MIT
#include "stdio_endpoints.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "cli.h"
#include "interrupt.h"

namespace yakv2_tools
{

namespace
{

bool terminal = false;

FdSink *fd_sink(ClientSink *snk)
{
    return reinterpret_cast<FdSink *>(snk);
}

int fd_sink_open(ClientSink *snk)
{
    FdSink *s = fd_sink(snk);
    s->received = 0;
    s->stored = 0;
    s->crc = 0;
    if (s->keep)
        s->keep->clear();
    return 0;
}

int fd_sink_write(ClientSink *snk, const void *data, int offset, int len)
{
    FdSink *s = fd_sink(snk);
    // A descriptor is written in order; the library never writes otherwise.
    if (offset < 0 || len < 0 || static_cast<uint64_t>(offset) != s->received)
        return -1;
    size_t n = static_cast<size_t>(len);
    if (s->limit) {
        const uint64_t limit = *s->limit;
        const uint64_t room = s->received >= limit ? 0 : limit - s->received;
        if (n > room)
            n = static_cast<size_t>(room);
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (s->keep)
        s->keep->append(bytes, n);
    else if (!write_all(s->fd, bytes, n)) {
        s->write_failed = true;
        s->error = errno;
        return -1;
    }
    s->crc = static_cast<uint32_t>(crc32(s->crc, bytes, static_cast<uInt>(n)));
    s->received += static_cast<uint64_t>(len);
    s->stored += n;
    return 0;
}

int fd_sink_checksum(ClientSink *snk, uint32_t *crc, int size)
{
    FdSink *s = fd_sink(snk);
    if (size < 0 || s->stored != static_cast<uint64_t>(size))
        return -1;
    *crc = s->crc;
    return 0;
}

// A regular file is replaced by a new one made in its directory (the
// target's, for a symbolic link), which must be writable too.
bool writable_path(const char *path)
{
    struct stat st;
    char resolved[PATH_MAX];
    if (stat(path, &st) == 0) {
        if (access(path, W_OK) != 0)
            return false;
        if (!S_ISREG(st.st_mode))
            return true;
        if (realpath(path, resolved) != nullptr)
            path = resolved;
    }
    char copy[PATH_MAX];
    if (snprintf(copy, sizeof(copy), "%s", path) >= static_cast<int>(sizeof(copy))) {
        errno = ENAMETOOLONG;
        return false;
    }
    return access(dirname(copy), W_OK | X_OK) == 0;
}

// An existing output that is not a regular file: a device, a FIFO, a socket.
bool is_special(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// Opens it for writing without waiting for a FIFO's reader (ENXIO when
// there is none), then writes to it blocking as to any pipe.
int open_special(const char *path)
{
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// A new file beside the one `path` names (its target, when it is a
// symbolic link), with the mode that file has or a new one would get.
void make_temporary(const char *path, char *&target, char *&temporary)
{
    char resolved[PATH_MAX];
    target = strdup(realpath(path, resolved) != nullptr ? resolved : path);
    if (target == nullptr) {
        say("out of memory");
        return;
    }
    char dir_copy[PATH_MAX];
    char base_copy[PATH_MAX];
    (void)snprintf(dir_copy, sizeof(dir_copy), "%s", target);
    (void)snprintf(base_copy, sizeof(base_copy), "%s", target);
    char name[PATH_MAX];
    if (snprintf(name, sizeof(name), "%s/.%s.XXXXXX", dirname(dir_copy), basename(base_copy)) >=
        static_cast<int>(sizeof(name))) {
        say("cannot write %s: %s", path, strerror(ENAMETOOLONG));
        return;
    }
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        say("cannot make a temporary file beside %s: %s", path, strerror(errno));
        return;
    }
    struct stat st;
    mode_t mode;
    if (stat(target, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);
    temporary = strdup(name);
    if (temporary == nullptr)
        unlink(name);
}

// Makes the whole reply durable, then gives it the final name.
bool commit_temporary(const char *temporary, const char *target, const char *path)
{
    const int fd = open(temporary, O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (!synced || rename(temporary, target) != 0) {
        say("cannot write %s: %s; it is as it was", path, strerror(errno));
        return false;
    }
    return true;
}

} // namespace

bool hand_over_stderr(const char *log_path, bool verbose)
{
    if (verbose) {
        messages.out = stderr;
        terminal = isatty(STDERR_FILENO) == 1;
        return true;
    }
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0)
        saved = open("/dev/null", O_WRONLY | O_CLOEXEC); // started without descriptor 2
    FILE *out = saved < 0 ? nullptr : fdopen(saved, "w");
    if (out == nullptr)
        return false;
    (void)setvbuf(out, nullptr, _IOLBF, 0);
    messages.out = out;
    terminal = isatty(saved) == 1;
    const int log = open(log_path ? log_path : "/dev/null",
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
    if (log < 0)
        return false;
    const bool moved = dup2(log, STDERR_FILENO) == STDERR_FILENO;
    const int saved_errno = errno;
    close(log);
    errno = saved_errno;
    return moved;
}

bool messages_on_terminal()
{
    return terminal;
}

void fd_sink_init(FdSink *self, int fd, const uint32_t *limit, Bytes *keep)
{
    memset(&self->base, 0, sizeof(self->base));
    self->base.open = fd_sink_open;
    self->base.write = fd_sink_write;
    self->base.calc_checksum = fd_sink_checksum;
    self->fd = fd;
    self->limit = limit;
    self->keep = keep;
    self->received = 0;
    self->stored = 0;
    self->crc = 0;
    self->write_failed = false;
    self->error = 0;
}

ReplyOutput::ReplyOutput(const char *path, const uint32_t *limit)
{
    path_ = path;
    int fd = STDOUT_FILENO;
    bool raw = path != nullptr; // "-" forces the raw bytes
    if (path != nullptr && strcmp(path, "-") != 0) {
        if (!is_special(path)) {
            file_ = true;
            make_temporary(path, target_, temporary_);
            if (temporary_ != nullptr) {
                client_sink_file_init(&file_sink_, temporary_);
                guard_temporary(temporary_, path);
            }
            return;
        }
        // The library's file sink reads a file back for its checksum, which
        // a device or a pipe cannot give: these are written as they arrive.
        own_fd_ = open_special(path);
        fd = own_fd_;
        raw = false;
    }
    // Whatever the reply goes to, a terminal sees it only once it is whole
    // and known to be text.
    collect_ = !raw && isatty(fd) == 1;
    fd_sink_init(&fd_sink_, fd, limit, collect_ ? &kept_ : nullptr);
}

ReplyOutput::~ReplyOutput()
{
    if (own_fd_ >= 0)
        close(own_fd_);
    if (temporary_ != nullptr) {
        guard_temporary(nullptr, nullptr);
        unlink(temporary_);
    }
    free(temporary_);
    free(target_);
}

ClientSink *ReplyOutput::sink()
{
    if (file_)
        return temporary_ ? &file_sink_.base : nullptr;
    return &fd_sink_.base;
}

bool ReplyOutput::write_failed() const
{
    return !file_ && fd_sink_.write_failed;
}

bool ReplyOutput::finish(bool succeeded)
{
    if (file_ && temporary_ != nullptr) {
        const bool kept = succeeded && commit_temporary(temporary_, target_, path_);
        guard_temporary(nullptr, nullptr);
        if (!kept) {
            unlink(temporary_);
            if (!succeeded)
                say("removed the partial reply; %s is as it was", path_);
        }
        free(temporary_);
        temporary_ = nullptr;
        return kept || !succeeded;
    }
    if (!collect_ || !succeeded)
        return true;
    if (show_payload(fd_sink_.fd, kept_.data, kept_.size, false))
        return true;
    say("cannot write the reply to %s", output_name(path_));
    return false;
}

const char *output_name(const char *path)
{
    return path && strcmp(path, "-") != 0 ? path : "standard output";
}

bool show_payload(int fd, const uint8_t *data, size_t len, bool raw)
{
    (void)fflush(stdout);
    if (raw || looks_like_text(data, len))
        return write_all(fd, data, len);
    return hex_dump(fd, data, len);
}

int open_input_file(const char *path, uint64_t &size)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the
    // file could be found not regular.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        usage_error("cannot read %s: %s", path, strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        usage_error("cannot read %s: not a regular file", path);
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

bool is_stream_input(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

uint64_t check_input_file(const char *path)
{
    uint64_t size = 0;
    close(open_input_file(path, size));
    return size;
}

void check_output_file(const char *path)
{
    if (strcmp(path, "-") == 0)
        return;
    if (!writable_path(path))
        usage_error("cannot write %s: %s", path, strerror(errno));
    if (is_special(path)) {
        const int fd = open_special(path);
        if (fd < 0)
            usage_error("cannot write %s: %s", path, strerror(errno));
        close(fd);
    }
}

} // namespace yakv2_tools
