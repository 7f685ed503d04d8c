// SPDX-License-Identifier: MIT
// What --stats and --json report: the time of each exchange (min, median,
// max over --count), sizes and the rate.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace yakv2_tools
{

// Seconds on the monotonic clock.
double monotonic_seconds();

// The durations of up to kMax exchanges.
class Timings
{
  public:
    static constexpr size_t kMax = 100000;
    void add(double seconds);
    size_t count() const { return count_; }
    // 0 when nothing was timed.
    double min() const;
    double median() const;
    double max() const;

  private:
    double seconds_[kMax];
    size_t count_ = 0;
};

// "0.081 ms", "41.250 ms", "1.234 s".
void format_duration(char *out, size_t cap, double seconds);

// A JSON string: the text in quotes, with what JSON escapes escaped, and
// each byte that is not UTF-8 as \udcXX (as Python's surrogateescape).
void print_json_string(FILE *out, const char *text);

} // namespace yakv2_tools
