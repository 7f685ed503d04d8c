// SPDX-License-Identifier: MIT
// Payloads as byte vectors: seeded random bytes, and whole files of them
// read and written.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "capture.h"

namespace yakv2_test
{

using Bytes = std::vector<uint8_t>;

// `n` bytes from a generator seeded with `seed`: the same for the same seed.
inline Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    std::mt19937 gen(seed);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

// The whole file; empty when it cannot be read.
inline Bytes read_bytes(const std::string &path)
{
    const std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

// `b` as the whole file (mode 0644, replacing it); false when it cannot be.
inline bool write_bytes(const std::string &path, const Bytes &b)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t n = write(fd, b.data() + at, b.size() - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    return close(fd) == 0 && at == b.size();
}

} // namespace yakv2_test
