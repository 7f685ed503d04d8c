// SPDX-License-Identifier: MIT
#include "progress.h"

#include <math.h>
#include <stdio.h>

#include "cli.h"
#include "interrupt.h"

namespace yakv2_tools
{

namespace
{

double seconds_between(const timespec &a, const timespec &b)
{
    // The nanosecond part may be negative: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2.
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

CountingSource *counting(ClientSource *src)
{
    // The cast holds because base is the first member of CountingSource; src must have been set up
    // by counting_source_init.
    return reinterpret_cast<CountingSource *>(src);
}

CountingSink *counting(ClientSink *snk)
{
    return reinterpret_cast<CountingSink *>(snk);
}

int source_open(ClientSource *src)
{
    counting(src)->done = 0;
    return client_source_open(counting(src)->inner);
}

int source_close(ClientSource *src)
{
    return client_source_close(counting(src)->inner);
}

int source_getsize(ClientSource *src)
{
    CountingSource *s = counting(src);
    const int size = client_source_getsize(s->inner);
    // The push phase starts here because this is where its total becomes known. A negative size
    // goes back to the caller and starts nothing.
    if (size >= 0)
        s->progress->begin("push", static_cast<uint64_t>(size));
    return size;
}

int source_read(ClientSource *src, void *buf, int offset, int len)
{
    CountingSource *s = counting(src);
    const int rc = client_source_read(s->inner, buf, offset, len);
    if (rc >= 0 && offset >= 0 && len >= 0) {
        // done keeps the furthest end reached, so reading an earlier part again does not move the
        // bar back: after a read ending at 4096, one ending at 1024 leaves 4096.
        const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(len);
        if (end > s->done)
            s->done = end;
        s->progress->update(s->done);
    }
    return rc;
}

int source_checksum(ClientSource *src, uint32_t *crc)
{
    return client_source_calc_checksum(counting(src)->inner, crc);
}

int sink_open(ClientSink *snk)
{
    counting(snk)->begun = false;
    return client_sink_open(counting(snk)->inner);
}

int sink_close(ClientSink *snk)
{
    return client_sink_close(counting(snk)->inner);
}

int sink_write(ClientSink *snk, const void *data, int offset, int len)
{
    CountingSink *s = counting(snk);
    if (!s->begun) {
        // The total is not looked at before this point, so the pointer must be valid and its value
        // set by the first write. begin also finishes a push bar that is still open.
        s->progress->begin("pull", *s->total);
        s->begun = true;
    }
    const int rc = client_sink_write(s->inner, data, offset, len);
    if (rc >= 0 && offset >= 0 && len >= 0)
        s->progress->update(static_cast<uint64_t>(offset) + static_cast<uint64_t>(len));
    return rc;
}

int sink_checksum(ClientSink *snk, uint32_t *crc, int size)
{
    CountingSink *s = counting(snk);
    // The bar ends before the inner sink works out its checksum, which keeps that time out of the
    // elapsed time and rate shown.
    s->progress->end();
    return client_sink_calc_checksum(s->inner, crc, size);
}

} // namespace

void format_size(char *out, size_t cap, double bytes)
{
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    // Divides until the value is below 1024 or the unit is GiB: 1536 gives "1.5 KiB", while 2048
    // GiB stays in GiB.
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        unit++;
    }
    if (unit == 0)
        (void)snprintf(out, cap, "%.0f %s", bytes, kUnits[unit]);
    else
        (void)snprintf(out, cap, "%.1f %s", bytes, kUnits[unit]);
}

void Progress::begin(const char *label, uint64_t total)
{
    // Closes the line of an earlier phase while label_, total_ and start_ still describe it.
    end();
    label_ = label;
    total_ = total;
    done_ = 0;
    drawing_ = enabled_ && total > kProgressThreshold;
    start_ = now();
    drawn_ = start_;
    if (drawing_)
        draw(false);
}

void Progress::update(uint64_t done)
{
    // The clamp keeps total_ - done_ in draw from wrapping around below zero, and the bar from
    // growing past its width.
    done_ = done > total_ ? total_ : done;
    if (!drawing_)
        return;
    const timespec t = now();
    // A few redraws a second are enough for the eye.
    if (seconds_between(drawn_, t) >= 0.1) {
        drawn_ = t;
        draw(false);
    }
}

void Progress::end()
{
    // Makes a second call harmless, which matters because begin, sink_checksum and the destructor
    // all call this.
    if (!drawing_)
        return;
    // Redraws regardless of the 0.1 s spacing, as the latest update may not have been shown.
    draw(true);
    (void)fputc('\n', messages.out);
    (void)fflush(messages.out);
    // Cleared after the line end is flushed, so a signal in between costs at most one extra line
    // end.
    note_open_line(false);
    drawing_ = false;
}

void Progress::draw(bool last)
{
    const double elapsed = seconds_between(start_, now());
    // An average since the phase began, not the current speed; zero while no time has passed or
    // nothing has moved.
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    char done[32], total[32], speed[32], left[32];
    format_size(done, sizeof(done), static_cast<double>(done_));
    format_size(total, sizeof(total), static_cast<double>(total_));
    format_size(speed, sizeof(speed), rate);
    if (last) {
        (void)snprintf(left, sizeof(left), "done in %.1f s", elapsed);
    } else if (rate > 0) {
        // With 4 of 10 MiB moved in 2 s the rate is 2 MiB/s, so the remaining 6 MiB give "0:03
        // left".
        const long secs = lround(static_cast<double>(total_ - done_) / rate);
        (void)snprintf(left, sizeof(left), "%ld:%02ld left", secs / 60, secs % 60);
    } else {
        (void)snprintf(left, sizeof(left), "-:-- left");
    }
    constexpr int kWidth = 24;
    // Multiplies before dividing, since done_ / total_ in integers would be 0 until the end. Half
    // of the total fills 12 of the 24 cells.
    const int filled = total_ ? static_cast<int>(done_ * kWidth / total_) : kWidth;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; i++)
        bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    // \033[K clears what a longer earlier line left behind.
    (void)fprintf(messages.out, "\r%s [%s] %s of %s, %s/s, %s\033[K", label_, bar, done, total,
                  speed, left);
    (void)fflush(messages.out);
    note_open_line(true);
}

// Only pointers are stored: inner and progress stay the caller's and must outlive the wrapper.
void counting_source_init(CountingSource *self, ClientSource *inner, Progress *progress)
{
    self->base.open = source_open;
    self->base.close = source_close;
    self->base.getsize = source_getsize;
    self->base.read = source_read;
    self->base.calc_checksum = source_checksum;
    self->inner = inner;
    self->progress = progress;
    self->done = 0;
}

void counting_sink_init(CountingSink *self, ClientSink *inner, Progress *progress,
                        const uint32_t *total)
{
    self->base.open = sink_open;
    self->base.close = sink_close;
    self->base.write = sink_write;
    self->base.calc_checksum = sink_checksum;
    self->inner = inner;
    self->progress = progress;
    self->total = total;
    self->begun = false;
}

} // namespace yakv2_tools
