// SPDX-License-Identifier: MIT
// Pieces shared by the fuzz targets: reading a structured input, a failed
// invariant as a finding, the process's descriptor count, a scratch
// directory, and a library that logs nowhere.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "yakv2/client-io.h"

namespace fuzz
{

using Bytes = std::vector<uint8_t>;

// Reads fields front to back; past the end every field reads as zero, so
// any input is a valid one.
class Input
{
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    // Up to n bytes, fewer where the input ends.
    Bytes take(size_t n)
    {
        const size_t k = n < size_ - pos_ ? n : size_ - pos_;
        Bytes out(data_ + pos_, data_ + pos_ + k);
        pos_ += k;
        return out;
    }
    Bytes rest() { return take(size_ - pos_); }
    size_t left() const { return size_ - pos_; }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Writes fields in the order Input reads them, for the seed corpus.
class Output
{
  public:
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void put(const Bytes &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    Bytes bytes;
};

// A broken invariant: reported, then the process aborts so that libFuzzer
// keeps the input.
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stdout, "invariant failed: %s: ", #cond);                                      \
            fprintf(stdout, __VA_ARGS__);                                                          \
            fprintf(stdout, "\n");                                                                 \
            fflush(stdout);                                                                        \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Descriptors the process holds now.
inline int open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n - 3; // ".", ".." and the directory's own descriptor
}

// The library logs every packet: its lines go nowhere while fuzzing (the
// stderr stream points at /dev/null, syslog drops everything below
// LOG_EMERG without a system call). Descriptor 2 stays, for the reports.
inline void quiet_library()
{
    static yakv2_test::QuietStderr quiet;
    setlogmask(LOG_MASK(LOG_EMERG));
}

// Targets that touch fixed system paths (the console, addresses on
// loopback) only run inside tests/sandbox/sandbox.sh.
inline void require_sandbox(const char *target)
{
    if (!yakv2_test::in_sandbox()) {
        fprintf(stderr, "%s: run inside tests/sandbox/sandbox.sh\n", target);
        exit(1);
    }
}

// A private directory for the files a target shapes, on a tmpfs when
// there is one.
inline std::string scratch_dir()
{
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/yakv2-fuzz.XXXXXX";
        if (mkdtemp(tmpl.data()))
            return tmpl;
    }
    perror("mkdtemp");
    exit(1);
}

// Writes a file of `size` bytes: the contents, then zeros (sparse).
inline void write_file(const std::string &path, const Bytes &contents, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot create %s", path.c_str());
    FUZZ_CHECK(write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()),
               "short write");
    FUZZ_CHECK(ftruncate(fd, size) == 0, "ftruncate");
    close(fd);
}

inline Bytes read_file(const std::string &path)
{
    const std::string s = yakv2_test::read_file(path);
    return Bytes(s.begin(), s.end());
}

enum SinkKind : uint8_t { kSinkBuffer, kSinkFile, kSinkDummy, kSinkLongerFile };

// A sink of the kind an input chooses (taken modulo 4). A buffer sink's
// memory is exactly its capacity, so AddressSanitizer sees a write beyond
// it; a longer file holds `longer` bytes before the reply comes.
class Sink
{
  public:
    Sink(uint8_t kind, uint16_t capacity, const std::string &path, off_t longer)
        : kind_(kind & 3), mem_(new uint8_t[capacity ? capacity : 1])
    {
        client_sink_buffer_init(&buffer_, mem_.get(), capacity);
        client_sink_file_init(&file_, path.c_str());
        client_sink_dummy_init(&dummy_);
        if (kind_ == kSinkLongerFile)
            write_file(path, Bytes(16, 0xee), longer);
    }
    ClientSink *get()
    {
        return kind_ == kSinkBuffer ? &buffer_.base : kind_ == kSinkDummy ? &dummy_ : &file_.base;
    }
    bool buffer() const { return kind_ == kSinkBuffer; }
    bool file() const { return kind_ == kSinkFile || kind_ == kSinkLongerFile; }
    int capacity() const { return buffer_.size; }
    const uint8_t *data() const { return mem_.get(); }
    int fd() const { return file_.fd; }

  private:
    uint8_t kind_;
    std::unique_ptr<uint8_t[]> mem_;
    ClientSinkBuffer buffer_;
    ClientSinkFile file_;
    ClientSink dummy_;
};

// Deterministic payload bytes: never constant, with NULs and escapes.
inline Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

} // namespace fuzz
