// The library's own log lines. Each one is formatted once, then written
// once to syslog and once to stderr or the console. Built with
// YAKV2_TRACE=OFF, the lines that trace normal operation (info lines, packet
// hex dumps, the console line per YAK packet) are not compiled at all;
// errors and warnings stay as they are. Include this instead of yakv2/log.h
// in the library's sources.
#pragma once

#include <type_traits>

#include "console.h"
#include "yakv2/log.h"

#ifndef YAKV2_TRACE
#define YAKV2_TRACE 1
#endif

namespace yakv2
{

constexpr bool kTrace = YAKV2_TRACE;

// One line: the plain text to syslog at `prio`, the decorated form (colour,
// log_name, line, function) to the console target. errno is left as found.
void log_line(int prio, const char *colour, int line, const char *func, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// print_buffer's hex dump, without the exported entry point's indirection.
void hex_dump(const void *buf, int len);

// Around a whole YAK operation: traced, its lines share one SIGPIPE hold
// (SigpipeHold::kWide) instead of each taking its own; without trace,
// nothing.
struct NoHold {
    explicit NoHold(int) {}
};
using OperationHold = std::conditional_t<kTrace, SigpipeHold, NoHold>;

} // namespace yakv2

#undef YAKV2_LOG_
#define YAKV2_LOG_(prio, colour, fmt, ...)                                                         \
    ::yakv2::log_line((prio), (colour), __LINE__, __func__, fmt "%s", __VA_ARGS__)

#undef log_info
#if YAKV2_TRACE
#define log_info(...) YAKV2_LOG_(LOG_INFO, YAKV2_COLOUR_INFO, __VA_ARGS__, "")
#else
// Still type-checked, never evaluated: the arguments of a line left out cost nothing.
#define log_info(...)                                                                              \
    do {                                                                                           \
        if (false)                                                                                 \
            YAKV2_LOG_(LOG_INFO, YAKV2_COLOUR_INFO, __VA_ARGS__, "");                              \
    } while (0)
#endif
