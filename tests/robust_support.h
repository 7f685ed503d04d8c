// SPDX-License-Identifier: MIT
// Pieces shared by the randomised robustness tests: a seeded generator and a
// memory sink fenced by guard bytes, so a write outside its capacity shows
// in a plain build too, not only under AddressSanitizer.
#pragma once

#include "capture.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <random>
#include <string>
#include <vector>

#include "yakv2/client-io.h"

namespace robust
{

using Bytes = std::vector<uint8_t>;

class Rng
{
  public:
    explicit Rng(uint64_t seed) : gen_(seed) {}
    // Uniform in [lo, hi].
    uint64_t range(uint64_t lo, uint64_t hi)
    {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(gen_);
    }
    bool chance(int percent) { return range(0, 99) < static_cast<uint64_t>(percent); }
    uint8_t byte() { return static_cast<uint8_t>(range(0, 255)); }
    // Eight bytes per draw: payloads are most of what a case generates.
    Bytes bytes(size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t r = gen_();
            memcpy(b.data() + i, &r, n - i < 8 ? n - i : 8);
        }
        return b;
    }
    template <typename T> const T &pick(const std::vector<T> &v)
    {
        return v[range(0, v.size() - 1)];
    }

  private:
    std::mt19937_64 gen_;
};

// Silences the library, which logs every packet, for the lifetime of the
// record: its decorated lines go through the stdio stream `stderr`, which
// points at /dev/null meanwhile, and syslog drops everything below
// LOG_EMERG (where a system logger listens, a long run would flood it).
// Descriptor 2 itself stays, so sanitizer reports are still seen.
class QuietLibrary
{
  public:
    QuietLibrary() : mask_(setlogmask(LOG_MASK(LOG_EMERG))) {}
    ~QuietLibrary() { setlogmask(mask_); }
    QuietLibrary(const QuietLibrary &) = delete;
    QuietLibrary &operator=(const QuietLibrary &) = delete;

  private:
    int mask_;
    yakv2_test::QuietStderr quiet_;
};

// A capacity for a reply of `size` bytes: mostly around the edges that matter.
inline int pick_capacity(Rng &rng, size_t size, int largest)
{
    const int s = static_cast<int>(size);
    const std::vector<int> near = {0, 1, 32, s - 1, s, s + 1, s + 100};
    const int c = rng.chance(70) ? rng.pick(near) : static_cast<int>(rng.range(0, largest));
    return c < 0 ? 0 : c;
}

// A buffer sink of `capacity` bytes, or a dummy sink, with guard bytes on
// both sides of the memory the sink may write.
class GuardedSink
{
  public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kFill = 0xA5;

    GuardedSink(int capacity, bool dummy) : capacity_(capacity), dummy_(dummy)
    {
        mem_.assign(kGuard + static_cast<size_t>(capacity) + kGuard, kFill);
        if (dummy)
            client_sink_dummy_init(&buf_.base);
        else
            client_sink_buffer_init(&buf_, mem_.data() + kGuard, capacity);
    }
    GuardedSink(const GuardedSink &) = delete;
    GuardedSink &operator=(const GuardedSink &) = delete;

    ClientSink *sink() { return &buf_.base; }
    bool dummy() const { return dummy_; }
    int capacity() const { return capacity_; }
    const uint8_t *data() const { return mem_.data() + kGuard; }

    // True when no byte outside the capacity (or, for a dummy, no byte at
    // all) has changed.
    bool guards_intact() const
    {
        const size_t inner = dummy_ ? 0 : static_cast<size_t>(capacity_);
        for (size_t i = 0; i < mem_.size(); i++) {
            const bool inside = i >= kGuard && i < kGuard + inner;
            if (!inside && mem_[i] != kFill)
                return false;
        }
        return true;
    }
    // The first n bytes the sink holds equal `expected`'s first n.
    bool holds(const Bytes &expected, size_t n) const
    {
        return n <= expected.size() && n <= static_cast<size_t>(capacity_) &&
               (n == 0 || memcmp(data(), expected.data(), n) == 0);
    }

  private:
    int capacity_;
    bool dummy_;
    Bytes mem_;
    ClientSinkBuffer buf_;
};

} // namespace robust
