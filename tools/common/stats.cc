// SPDX-License-Identifier: MIT
#include "stats.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cli.h"

namespace yakv2_tools
{

namespace
{

int by_value(const void *a, const void *b)
{
    const double x = *static_cast<const double *>(a);
    const double y = *static_cast<const double *>(b);
    // Yields -1, 0 or 1. Returning the difference as an int would make 0.2 and 0.1 compare equal.
    return (x > y) - (x < y);
}

} // namespace

double monotonic_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Timings::add(double seconds)
{
    // Samples beyond kMax are dropped, so the results then describe the first 100000 exchanges.
    if (count_ < kMax)
        seconds_[count_++] = seconds;
}

double Timings::min() const
{
    // Starts from the first sample; starting from 0 would make 0 the minimum of any positive
    // times.
    double m = count_ ? seconds_[0] : 0;
    for (size_t i = 1; i < count_; i++)
        m = seconds_[i] < m ? seconds_[i] : m;
    return m;
}

double Timings::max() const
{
    double m = count_ ? seconds_[0] : 0;
    for (size_t i = 1; i < count_; i++)
        m = seconds_[i] > m ? seconds_[i] : m;
    return m;
}

double Timings::median() const
{
    if (count_ == 0)
        return 0;
    // Sorts a copy, as the method is const, and takes it from the heap because it can reach 800000
    // bytes.
    auto *sorted = static_cast<double *>(malloc(count_ * sizeof(double)));
    if (sorted == nullptr)
        return 0;
    memcpy(sorted, seconds_, count_ * sizeof(double));
    qsort(sorted, count_, sizeof(double), by_value);
    // Three samples give the one at index 1; the four samples 1, 2, 4 and 10 give (2 + 4) / 2 = 3.
    const double m =
        count_ % 2 ? sorted[count_ / 2] : (sorted[count_ / 2 - 1] + sorted[count_ / 2]) / 2;
    free(sorted);
    return m;
}

void format_duration(char *out, size_t cap, double seconds)
{
    if (seconds < 1)
        (void)snprintf(out, cap, "%.3f ms", seconds * 1000);
    else
        (void)snprintf(out, cap, "%.3f s", seconds);
}

void print_json_string(FILE *out, const char *text)
{
    (void)fputc('"', out);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t left = strlen(text); left > 0;) {
        if (*p >= 0x80) {
            const size_t n = utf8_length(p, left);
            if (n == 0) {
                // A byte that is no UTF-8 (a file name can hold any) as the
                // lone surrogate that Python's surrogateescape reads back as it.
                (void)fprintf(out, "\\udc%02x", *p);
                p++;
                left--;
            } else {
                (void)fwrite(p, 1, n, out);
                p += n;
                left -= n;
            }
            continue;
        }
        if (*p == '"' || *p == '\\')
            (void)fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f)
            (void)fprintf(out, "\\u%04x", *p);
        else
            (void)fputc(*p, out);
        p++;
        left--;
    }
    (void)fputc('"', out);
}

} // namespace yakv2_tools
