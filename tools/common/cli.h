// SPDX-License-Identifier: MIT
// Small pieces shared by the command-line tools: argument parsing, hex, and
// the usage-error convention (one line naming the problem, the --help hint,
// exit status 2). Plain C++ without its library, as the library itself is:
// yak and lux need nothing at run time that a device lacks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace yakv2_tools
{

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Makes descriptors 0, 1 and 2 exist, on /dev/null where one was closed,
// before anything else is opened: a socket or file that took their number
// would otherwise receive what was meant for a standard stream. Returns a
// bit (1 << fd) for each that was closed; exits with status 1 when /dev/null
// cannot be opened.
unsigned open_standard_descriptors();
constexpr unsigned kStdoutClosed = 1u << 1;

// The program's name and where its own messages go (standard error, or the
// copy of it that the tool kept when descriptor 2 was handed to the log).
struct Messages {
    const char *prog = "";
    FILE *out = stderr;
    const char *build = nullptr; // what -V says of the library, when linked to it
};
extern Messages messages;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Names the problem, points at --help and exits with status 2.
[[noreturn]] void usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// -h and -V, as every tool has them, and the last word on any other option.
#define YAKV2_HELP_OPTIONS                                                                         \
    {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'},                   \
    {                                                                                              \
        nullptr, 0, nullptr, 0                                                                     \
    }
// For -h prints `help` and exits 0; for -V prints the version and exits 0;
// anything else is bad usage: an unknown option, or (with ':' leading the
// option string) one without its value.
[[noreturn]] void help_version_or_usage(int option, char **argv, const char *help);

// A growing run of bytes; exits with status 1 when memory runs out.
struct Bytes {
    uint8_t *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes();
    void append(const void *bytes, size_t len);
    void clear() { size = 0; }
};

// A whole decimal or 0x-hexadecimal number no larger than `max`.
bool parse_number(const char *text, uint32_t max, uint32_t &out);
// A port option: decimal only (the library hands the text to getaddrinfo as
// a service, which reads no other base), 1 to 65535. Anything else is bad
// usage, named the same way by every tool.
uint16_t port_option(const char *text);

// The value of --fault NAME[=VALUE]: the name, and the value when given
// (a number no larger than `max`, else bad usage).
struct FaultOption {
    char name[32];
    bool has_value;
    uint32_t value;
};
FaultOption fault_option(const char *text, uint32_t max);
// A fault name the tool does not know: bad usage.
[[noreturn]] void unknown_fault(const char *text);
// A non-negative decimal number of seconds ("2", "0.5").
bool parse_seconds(const char *text, double &out);
// Pairs of hex digits; spaces and colons between pairs are allowed.
bool parse_hex(const char *text, Bytes &out);
// Lowercase hex digits, two per byte.
void print_hex(FILE *out, const uint8_t *data, size_t len);

// Reads a descriptor to its end, or until it gave more than `max` bytes (then
// out.size is max + 1 and the rest is left unread).
bool read_all(int fd, Bytes &out, size_t max = SIZE_MAX - 1);
// Writes everything; a descriptor that takes no more for now (O_NONBLOCK) is
// waited on.
bool write_all(int fd, const void *data, size_t len);

// Length of the UTF-8 sequence starting at p (at most `left` bytes): 2 to
// 4, or 0 when it is not one well formed (overlong, a surrogate, past
// U+10FFFF, cut short) or p[0] is ASCII.
size_t utf8_length(const uint8_t *p, size_t left);

// True when the bytes are printable ASCII or UTF-8 text with ordinary
// white space, which a terminal can show as it is: no control character
// (escape sequences from a peer must not drive the user's terminal), no CR
// but before LF (which would let a later line hide an earlier one) and no
// bidirectional control (which would show the text in another order).
bool looks_like_text(const uint8_t *data, size_t len);
// The bytes as `xxd` shows them: offset, 16 bytes in groups of two, text.
// False when the descriptor refused a write.
bool hex_dump(int fd, const uint8_t *data, size_t len);

} // namespace yakv2_tools
