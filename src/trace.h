// SPDX-License-Identifier: MIT
// The library's own log lines. Each one is formatted once, handed to the
// application's handler if one is set, then written once to syslog and once
// to stderr or the console. The lines that trace normal operation (info
// lines, packet hex dumps, the console line per YAK packet) depend on the
// trace switch, tested before anything of them is formatted; built with
// YAKV2_TRACE=OFF they are not compiled at all. Errors and warnings stay as
// they are. Include this instead of yakv2/log.h in the library's sources.
#pragma once

#include <atomic>
#include <new>

#include "console.h"
#include "yakv2/log.h"

#ifndef YAKV2_TRACE
#define YAKV2_TRACE 1
#endif

namespace yakv2
{

// The switch: 1 on, 0 off, -1 until the first look, which reads the
// environment (trace_first_look).
extern std::atomic<int> trace_state;
bool trace_first_look();

// True when the trace is on: one relaxed load once the switch is known, a
// constant false in a build without trace.
inline bool trace_on()
{
    if constexpr (!YAKV2_TRACE) {
        return false;
    } else {
        const int state = trace_state.load(std::memory_order_relaxed);
        return state > 0 || (state < 0 && trace_first_look());
    }
}

// `if (kTrace)` at a trace site reads the switch.
struct TraceSwitch {
    operator bool() const { return trace_on(); }
};
inline constexpr TraceSwitch kTrace{};

// One line: to the handler, then the plain text to syslog at `prio`, the
// decorated form (the level's colour, log_name, line, function) to the
// console target. `prio` is LOG_ERR, LOG_WARNING or LOG_INFO. errno is left
// as found.
void log_line(int prio, int line, const char *func, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// print_buffer's hex dump, without the exported entry point's indirection.
void hex_dump(const void *buf, int len);

// The console line of the trace (one per YAK business packet): `text`, a
// string of `len` bytes ending in a line feed, goes to the handler at
// YAKV2_LOG_CONSOLE with the caller's function and line, then, unless the
// handler took it, to the console without waiting for it. errno is left as
// found.
void console_line(const char *text, size_t len, const char *func = __builtin_FUNCTION(),
                  int line = __builtin_LINE());

// Around a whole YAK operation: traced, its lines share one SIGPIPE hold
// (SigpipeHold::kWide) instead of each taking its own; with the trace off
// (decided when the operation starts) or not built, nothing.
class OperationHold
{
  public:
    explicit OperationHold(int fd) : on_(trace_on())
    {
        if (on_)
            new (&hold_) SigpipeHold(fd);
    }
    ~OperationHold()
    {
        if (on_)
            hold_.~SigpipeHold();
    }
    OperationHold(const OperationHold &) = delete;
    OperationHold &operator=(const OperationHold &) = delete;

  private:
    const bool on_;
    union {
        SigpipeHold hold_;
    };
};

} // namespace yakv2

// The library's lines pass their arguments as they are: no empty string
// appended for a message without arguments (the public macros' way for
// ISO C), so each call site is as short as the message.
#undef YAKV2_LOG_
#define YAKV2_LOG_(prio, fmt, ...)                                                                 \
    ::yakv2::log_line((prio), __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

#undef log_error
#define log_error(...) YAKV2_LOG_(LOG_ERR, __VA_ARGS__)
#undef log_warning
#define log_warning(...) YAKV2_LOG_(LOG_WARNING, __VA_ARGS__)
// Still type-checked where the trace is not built; the arguments of a line
// left out are never evaluated.
#undef log_info
#define log_info(...)                                                                              \
    do {                                                                                           \
        if (::yakv2::trace_on())                                                                   \
            YAKV2_LOG_(LOG_INFO, __VA_ARGS__);                                                     \
    } while (0)
