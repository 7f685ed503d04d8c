// SPDX-License-Identifier: MIT
// What the yak and lux tools add around the library: the descriptor-2
// hand-over, an endpoint for standard output, and where a reply ends up.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <yakv2/client-io.h>

#include "cli.h"
#include "reply_target.h"

namespace yakv2_tools
{

// The library writes a decorated copy of each log line to standard error.
// Unless `verbose`, descriptor 2 is pointed at `log_path` (or /dev/null)
// and the tool's own messages go to a copy of the original, which becomes
// messages.out. Returns false (errno set) when the log cannot be opened.
bool hand_over_stderr(const char *log_path, bool verbose);
// Whether the tool's messages reach a terminal (the progress bar's condition).
bool messages_on_terminal();

// Writes a reply to a descriptor as it arrives, in order, keeping its CRC-32
// for the library's check. Bytes beyond *limit (when given) are not the
// reply's and are left out. With `keep` set the bytes are collected there
// instead of written, to be shown once the reply is whole.
struct FdSink {
    ClientSink base;
    int fd;
    const uint32_t *limit;
    Bytes *keep;
    uint64_t received; // bytes handed over, the next write's offset
    uint64_t stored;   // of them, the reply's
    uint32_t crc;
    bool write_failed; // the descriptor refused a write
    int error;         // its errno then
};
void fd_sink_init(FdSink *self, int fd, const uint32_t *limit, Bytes *keep);

// Where a reply goes (reply_target.h): a regular file (through the
// library's file sink, into a temporary file that takes the file's name
// only once the reply is whole and verified); an opened device, FIFO or
// socket, or standard output, as it arrives; or, on a terminal, shown once
// whole: as it is when it is text, otherwise as a hex dump (unless forced
// raw with "-o -").
class ReplyOutput
{
  public:
    // `limit`: the reply's size as the library announces it, when known.
    ReplyOutput(const ReplyTarget &target, const uint32_t *limit);
    ~ReplyOutput();
    ReplyOutput(const ReplyOutput &) = delete;
    ReplyOutput &operator=(const ReplyOutput &) = delete;
    // Null when the temporary file could not be made (a message said why).
    ClientSink *sink();
    // Whether the reply failed because its descriptor refused a write, and
    // the errno of that write.
    bool write_failed() const;
    int write_error() const { return fd_sink_.error; }
    // After a whole reply: shows a collected one, or gives the temporary
    // file its final name; false (after a message) when that failed.
    // After a failed one: removes the temporary file and says so.
    bool finish(bool succeeded);

  private:
    const ReplyTarget &target_;
    bool file_ = false;
    bool collect_ = false;
    char *temporary_ = nullptr; // where a file's reply is written until then
    ClientSinkFile file_sink_;
    FdSink fd_sink_;
    Bytes kept_;
};

// How messages name a reply's destination: the -o path, or standard output.
const char *output_name(const char *path);

// Shows a whole payload on a descriptor as ReplyOutput does.
bool show_payload(int fd, const uint8_t *data, size_t len, bool raw);

// Refuses, with exit status 2, an input file that cannot be read or is not
// a regular file. open_input_file returns the open descriptor and sets
// `size`; check_input_file returns the size alone.
int open_input_file(const char *path, uint64_t &size);
// Whether `path` is an input to read whole first rather than as a file: a
// FIFO, a process substitution, a device or a socket.
bool is_stream_input(const char *path);
uint64_t check_input_file(const char *path);

} // namespace yakv2_tools
