// SPDX-License-Identifier: MIT
// Regular-file endpoints. Every read, write and checksum positions the
// descriptor itself, so pieces can be moved in any order.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "client-io/file_checksum.h"
#include "client-io/reply_check.h"
#include "fd_io.h"
#include "yakv2/client-io.h"
#include "trace.h"

namespace
{

constexpr size_t kChecksumBlock = 4096;
static_assert(sizeof(off_t) == 8,
              "build with _FILE_OFFSET_BITS=64: files may be larger than 2 GiB");

ClientSourceFile *as_file(ClientSource *src)
{
    return reinterpret_cast<ClientSourceFile *>(src);
}

ClientSinkFile *as_file(ClientSink *snk)
{
    return reinterpret_cast<ClientSinkFile *>(snk);
}

int close_fd(int &fd)
{
    const int rc = close(fd);
    fd = -1;
    if (rc < 0) {
        log_error("Error(%m): close");
        return -1;
    }
    return 0;
}

int rewind_fd(int fd)
{
    if (lseek(fd, 0, SEEK_SET) < 0) {
        log_error("Error(%m): lseek");
        return -1;
    }
    return 0;
}

// The CRC-32 of a file read from its start on, at most `most` bytes more
// per call: 1 once the whole file is summed (sum.crc its checksum, the file
// at its start again), 0 while more remains, -1 after logging why. With
// expected >= 0 the file must hold exactly that many bytes, or, with
// `prefix`, at least that many, the rest unread. The first call (sum.count
// 0) starts at the file's start.
int checksum_some(int fd, yakv2::FileChecksum &sum, int expected, bool prefix, int64_t most)
{
    if (sum.count == 0) {
        if (rewind_fd(fd) < 0)
            return -1;
        sum.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    }
    unsigned char block[kChecksumBlock];
    // Reading stops one byte past the most the file may hold, so a device
    // that never ends (a sink on /dev/zero) fails instead of spinning.
    const int64_t limit = expected >= 0 ? expected : INT32_MAX;
    const int64_t stop = prefix && expected >= 0 ? limit : limit + 1;
    const int64_t until = most < stop - sum.count ? sum.count + most : stop;
    while (sum.count < until) {
        const int64_t room = until - sum.count;
        const size_t want =
            room < static_cast<int64_t>(sizeof(block)) ? static_cast<size_t>(room) : sizeof(block);
        const ssize_t n = yakv2::read_retry(fd, block, want);
        if (n < 0) {
            log_error("Error(%m): read");
            return -1;
        }
        if (n == 0)
            break;
        sum.crc = static_cast<uint32_t>(crc32(sum.crc, block, static_cast<uInt>(n)));
        sum.count += n;
    }
    if (sum.count == until && until < stop)
        return 0;
    if (expected >= 0 && sum.count != expected) {
        log_error("Error: File size mismatched");
        return -1;
    }
    if (sum.count > limit) {
        log_error("Error: File is larger than %d bytes", INT32_MAX);
        return -1;
    }
    return rewind_fd(fd) < 0 ? -1 : 1;
}

// CRC-32 of the whole file, as checksum_some() takes it, in one call.
int client_file_calc_checksum(int fd, uint32_t *crc, int expected, bool prefix)
{
    yakv2::FileChecksum sum;
    if (checksum_some(fd, sum, expected, prefix, INT64_MAX) < 0)
        return -1;
    *crc = sum.crc;
    return 0;
}

int set_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        log_error("Error(%m): fcntl");
        return -1;
    }
    return 0;
}

// Opens without waiting: a FIFO without a writer, or a device that waits for
// a carrier, would hold open() for ever. `refused` looks at what was opened
// and logs why it will not do; the descriptor blocks again once accepted.
int open_at_once(const char *path, int flags, bool (*refused)(const struct stat &))
{
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_error("Error(%m): open");
        return -1;
    }
    struct stat st;
    bool accepted = false;
    if (fstat(fd, &st) < 0)
        log_error("Error(%m): fstat");
    else if (!refused(st))
        accepted = set_blocking(fd) == 0;
    if (accepted)
        return fd;
    close(fd);
    return -1;
}

bool not_regular(const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return false;
    log_error("Error: Only regular file is supported");
    return true;
}

// The size of a regular file, or -1.
int regular_size(const struct stat &st)
{
    if (not_regular(st))
        return -1;
    if (st.st_size > INT32_MAX) {
        log_error("Error: File is larger than %d bytes", INT32_MAX);
        return -1;
    }
    return static_cast<int>(st.st_size);
}

int client_source_file_open(ClientSource *src)
{
    ClientSourceFile *self = as_file(src);
    self->size = -1;
    self->fd = open_at_once(self->path, O_RDONLY, not_regular);
    return self->fd < 0 ? -1 : 0;
}

int client_source_file_close(ClientSource *src)
{
    as_file(src)->size = -1;
    return close_fd(as_file(src)->fd);
}

// Once open, the size is that of the open file, whose bytes are the ones
// sent, even when the path has been renamed over meanwhile.
int client_source_file_getsize(ClientSource *src)
{
    ClientSourceFile *self = as_file(src);
    struct stat st;
    if (self->fd < 0) {
        if (stat(self->path, &st) < 0) {
            log_error("Error(%m): stat");
            return -1;
        }
        return regular_size(st);
    }
    if (fstat(self->fd, &st) < 0) {
        log_error("Error(%m): fstat");
        return -1;
    }
    self->size = regular_size(st);
    return self->size;
}

int client_source_file_read(ClientSource *src, void *buf, int offset, int len)
{
    ClientSourceFile *self = as_file(src);
    if (len < 0) {
        log_error("Error: Invalid length %d", len);
        return -1;
    }
    if (lseek(self->fd, offset, SEEK_SET) < 0) {
        log_error("Error(%m): lseek");
        return -1;
    }
    char *at = static_cast<char *>(buf);
    size_t remaining = static_cast<size_t>(len);
    while (remaining > 0) {
        const ssize_t n = yakv2::read_retry(self->fd, at, remaining);
        if (n < 0) {
            log_error("Error(%m): read");
            return -1;
        }
        if (n == 0) {
            log_error("Error: File size is smaller than expected");
            return -1;
        }
        at += n;
        remaining -= static_cast<size_t>(n);
    }
    return 0;
}

// Covers the bytes sent: the size getsize gave for the open file, however
// the file has grown since; the whole file when no size was taken.
int client_source_file_calc_checksum(ClientSource *src, uint32_t *crc)
{
    ClientSourceFile *self = as_file(src);
    return client_file_calc_checksum(self->fd, crc, self->size, true);
}

// Linux opens a FIFO for reading and writing without waiting, the sink
// being its own reader; it is refused as an open for writing alone refuses
// a FIFO nobody reads. A sink positions every write, which a FIFO cannot.
bool fifo_refused(const struct stat &st)
{
    if (!S_ISFIFO(st.st_mode))
        return false;
    errno = ENXIO;
    log_error("Error(%m): open");
    return true;
}

int client_sink_file_open(ClientSink *snk)
{
    ClientSinkFile *self = as_file(snk);
    self->fd = open_at_once(self->path, O_RDWR | O_CREAT, fifo_refused);
    return self->fd < 0 ? -1 : 0;
}

int client_sink_file_close(ClientSink *snk)
{
    return close_fd(as_file(snk)->fd);
}

int client_sink_file_write(ClientSink *snk, const void *data, int offset, int len)
{
    ClientSinkFile *self = as_file(snk);
    if (len < 0) {
        log_error("Error: Invalid length %d", len);
        return -1;
    }
    if (lseek(self->fd, offset, SEEK_SET) < 0) {
        log_error("Error(%m): lseek");
        return -1;
    }
    const char *at = static_cast<const char *>(data);
    size_t remaining = static_cast<size_t>(len);
    while (remaining > 0) {
        const ssize_t n = yakv2::write_retry(self->fd, at, remaining);
        if (n < 0) {
            log_error("Error(%m): write");
            return -1;
        }
        if (n == 0) {
            log_error("Error: Wrote 0 byte to file");
            return -1;
        }
        at += n;
        remaining -= static_cast<size_t>(n);
    }
    return 0;
}

// A reply replaces what an existing file held: a longer file is cut to the
// reply's size first, so an old tail can neither fail the size check nor
// survive behind a valid reply. A shorter file is never extended.
int client_sink_file_calc_checksum(ClientSink *snk, uint32_t *crc, int size)
{
    ClientSinkFile *self = as_file(snk);
    if (size < 0) {
        log_error("Error: File size mismatched");
        return -1;
    }
    struct stat st;
    if (fstat(self->fd, &st) < 0) {
        log_error("Error(%m): fstat");
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_size > size && ftruncate(self->fd, size) < 0) {
        log_error("Error(%m): ftruncate");
        return -1;
    }
    return client_file_calc_checksum(self->fd, crc, size, false);
}

} // namespace

bool yakv2::is_file_source(const ClientSource *src)
{
    return src->calc_checksum == client_source_file_calc_checksum;
}

int yakv2::file_source_checksum_slice(ClientSource *src, FileChecksum &sum, int64_t most)
{
    ClientSourceFile *self = as_file(src);
    return checksum_some(self->fd, sum, self->size, true, most);
}

bool yakv2::sink_is_file_on_device(const ClientSink *snk)
{
    if (snk->write != client_sink_file_write)
        return false;
    struct stat st;
    const int fd = reinterpret_cast<const ClientSinkFile *>(snk)->fd;
    return fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

extern "C" {

void client_source_file_init(ClientSourceFile *self, const char *path)
{
    self->path = path;
    self->fd = -1;
    self->size = -1;
    self->base.open = client_source_file_open;
    self->base.close = client_source_file_close;
    self->base.getsize = client_source_file_getsize;
    self->base.read = client_source_file_read;
    self->base.calc_checksum = client_source_file_calc_checksum;
}

void client_sink_file_init(ClientSinkFile *self, const char *path)
{
    self->path = path;
    self->fd = -1;
    self->base.open = client_sink_file_open;
    self->base.close = client_sink_file_close;
    self->base.write = client_sink_file_write;
    self->base.calc_checksum = client_sink_file_calc_checksum;
}

} // extern "C"
