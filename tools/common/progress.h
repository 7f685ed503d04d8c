// SPDX-License-Identifier: MIT
// The progress bar: endpoints that wrap the real ones and count what passes
// through, drawing one line, redrawn in place, on the tool's message stream
// while a payload of more than 1 MiB moves.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <yakv2/client-io.h>

namespace yakv2_tools
{

constexpr uint64_t kProgressThreshold = 1024 * 1024;

// "812 B", "97.6 KiB", "4.0 MiB".
void format_size(char *out, size_t cap, double bytes);

class Progress
{
  public:
    explicit Progress(bool enabled) : enabled_(enabled) {}
    ~Progress() { end(); }
    // Starts a phase ("push", "pull"); drawn only when total exceeds 1 MiB.
    void begin(const char *label, uint64_t total);
    void update(uint64_t done);
    // Draws the final state and ends the line.
    void end();

  private:
    void draw(bool last);
    bool enabled_;
    bool drawing_ = false;
    const char *label_ = "";
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    timespec start_{};
    timespec drawn_{};
};

struct CountingSource {
    ClientSource base;
    ClientSource *inner;
    Progress *progress;
    uint64_t done;
};
void counting_source_init(CountingSource *self, ClientSource *inner, Progress *progress);

// `total` is read at the first write: the reply size, known by then.
struct CountingSink {
    ClientSink base;
    ClientSink *inner;
    Progress *progress;
    const uint32_t *total;
    bool begun;
};
void counting_sink_init(CountingSink *self, ClientSink *inner, Progress *progress,
                        const uint32_t *total);

} // namespace yakv2_tools
