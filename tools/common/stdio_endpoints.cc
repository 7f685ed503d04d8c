// SPDX-License-Identifier: MIT
#include "stdio_endpoints.h"

#include <errno.h>
#include <fcntl.h>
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

ReplyOutput::ReplyOutput(const ReplyTarget &target, const uint32_t *limit) : target_(target)
{
    int fd = STDOUT_FILENO;
    bool raw = target.path != nullptr; // "-" forces the raw bytes
    if (target.is_file()) {
        file_ = true;
        temporary_ = make_temporary(target);
        if (temporary_ != nullptr) {
            client_sink_file_init(&file_sink_, temporary_);
            guard_temporary(temporary_, target.path);
        }
        return;
    }
    if (target.fd >= 0) {
        // The library's file sink reads a file back for its checksum, which
        // a device or a pipe cannot give: these are written as they arrive.
        fd = target.fd;
        raw = false;
    }
    // Whatever the reply goes to, a terminal sees it only once it is whole
    // and known to be text.
    collect_ = !raw && isatty(fd) == 1;
    fd_sink_init(&fd_sink_, fd, limit, collect_ ? &kept_ : nullptr);
}

ReplyOutput::~ReplyOutput()
{
    if (temporary_ != nullptr) {
        guard_temporary(nullptr, nullptr);
        unlink(temporary_);
    }
    free(temporary_);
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
        const bool kept = succeeded && commit_temporary(temporary_, target_);
        guard_temporary(nullptr, nullptr);
        if (!kept) {
            unlink(temporary_);
            if (!succeeded)
                say("removed the partial reply; %s is as it was", target_.path);
        }
        free(temporary_);
        temporary_ = nullptr;
        return kept || !succeeded;
    }
    if (!collect_ || !succeeded)
        return true;
    if (show_payload(fd_sink_.fd, kept_.data, kept_.size, false))
        return true;
    say("cannot write the reply to %s", output_name(target_.path));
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

} // namespace yakv2_tools
