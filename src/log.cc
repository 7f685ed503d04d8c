// SPDX-License-Identifier: MIT
// Process logging: syslog plus a decorated line on stderr or the console.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "console.h"
#include "error_record.h"
#include "trace.h"

volatile sig_atomic_t debug_level = 999;
const char *log_name = "";

namespace
{

// Written by the SIGUSR2 handler, read by logging on any thread.
std::atomic<int> use_console{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGUSR2 handler must not take a lock");

// Writes one whole line to the console target, read once: stderr (a
// stream, so that a caller's redirection of it is honoured) or the console.
void emit(const char *line, size_t len)
{
    if (use_console.load(std::memory_order_relaxed) != 0) {
        yakv2::console_write(line, len, true);
        return;
    }
    yakv2::SigpipeHold hold(fileno(stderr));
    if (fwrite(line, 1, len, stderr) < len)
        hold.failed();
}

__attribute__((format(printf, 1, 0))) void vlog_print(const char *format, va_list ap)
{
    // A lost line is not an error. A "%m" shows errno as the caller left it.
    const int saved_errno = errno;
    const bool console = use_console.load(std::memory_order_relaxed) != 0;
    const int fd = console ? yakv2::open_console(true) : -1;
    if (console && fd < 0)
        return;
    {
        yakv2::SigpipeHold hold(console ? fd : fileno(stderr));
        errno = saved_errno;
        if ((console ? vdprintf(fd, format, ap) : vfprintf(stderr, format, ap)) < 0)
            hold.failed();
    }
    if (console)
        close(fd);
}

struct sigaction old_sigusr1;
struct sigaction old_sigusr2;

// (level + 1) modulo 2, the remainder taking the sign of the dividend,
// without the overflow of level + 1 at the type's maximum (an odd number,
// so the result is 0 there).
sig_atomic_t toggled(sig_atomic_t level)
{
    return level < 0 ? static_cast<sig_atomic_t>((level + 1) % 2)
                     : static_cast<sig_atomic_t>(1 - level % 2);
}

// Two signals may be handled on two threads at once: each toggle is one
// atomic step, so neither is lost. debug_level keeps its exported type;
// the atomic builtins take it as it is.
void on_sigusr1(int)
{
    sig_atomic_t seen = __atomic_load_n(&debug_level, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&debug_level, &seen, toggled(seen), true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

void on_sigusr2(int)
{
    use_console.fetch_xor(1, std::memory_order_relaxed);
}

// One installer for both directions, so the saved actions always pair up.
void install_handlers(bool install)
{
    if (install) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: callers see EINTR and retry themselves
        sa.sa_handler = on_sigusr1;
        sigaction(SIGUSR1, &sa, &old_sigusr1);
        sa.sa_handler = on_sigusr2;
        sigaction(SIGUSR2, &sa, &old_sigusr2);
    } else {
        struct sigaction replaced;
        sigaction(SIGUSR1, &old_sigusr1, &replaced);
        old_sigusr1 = replaced;
        sigaction(SIGUSR2, &old_sigusr2, &replaced);
        old_sigusr2 = replaced;
    }
}

// The handler pair in force lives in one of a few fixed slots, so that a
// set is a few atomic steps, allocates nothing, and the pairs a program
// sets and puts back over its life take no more room than the first.
//
// `current` names the slot in force and the generation it was written in.
// A slot is taken while it is in force or being written, and given back by
// the set that replaced it. A message copies the pair out of the slot
// without writing anything (as a seqlock's reader): when the generation it
// finds before and after the copy is the one `current` named, the copy is
// the pair that was in force, never one's handler with the other's
// context. Otherwise the slot has been given back and written again since,
// which takes a set that replaced the pair: the message looks again, and
// each look that fails has had a set finish. A set waits only while all
// kSlots slots are taken, the one in force and the others each by a set
// under way on another thread.
constexpr uintptr_t kSlots = 16;
constexpr uintptr_t kGenerationMask = UINTPTR_MAX / kSlots;
// An odd generation, which no written slot has: no pair.
constexpr uintptr_t kNoPair = UINTPTR_MAX;

struct HandlerSlot {
    std::atomic<uintptr_t> generation{0}; // odd while a set writes the pair
    std::atomic<yakv2_log_handler_fn> fn{nullptr};
    std::atomic<void *> context{nullptr};
    std::atomic<bool> taken{false};
};
HandlerSlot slots[kSlots];
std::atomic<uintptr_t> current{kNoPair}; // generation * kSlots + slot
// Where the next set starts looking, so that a slot given back is written
// again as late as possible.
std::atomic<uintptr_t> next_slot{0};
static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<void *>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "messages and sets must not take a lock");

struct Pair {
    yakv2_log_handler_fn fn;
    void *context;
};

Pair pair_in_force()
{
    for (;;) {
        const uintptr_t word = current.load(std::memory_order_acquire);
        if (word == kNoPair)
            return {nullptr, nullptr};
        const HandlerSlot &slot = slots[word % kSlots];
        const uintptr_t generation = word / kSlots;
        if (slot.generation.load(std::memory_order_acquire) != generation)
            continue;
        const Pair pair = {slot.fn.load(std::memory_order_relaxed),
                           slot.context.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.generation.load(std::memory_order_relaxed) == generation)
            return pair;
    }
}

// A free slot, taken.
uintptr_t take_slot()
{
    for (uintptr_t i = next_slot.fetch_add(1, std::memory_order_relaxed);; i++) {
        bool expected = false;
        if (slots[i % kSlots].taken.compare_exchange_strong(expected, true,
                                                            std::memory_order_acquire))
            return i % kSlots;
    }
}

void set_pair(yakv2_log_handler_fn fn, void *context)
{
    uintptr_t word = kNoPair;
    if (fn != nullptr) {
        const uintptr_t index = take_slot();
        HandlerSlot &slot = slots[index];
        const uintptr_t was = slot.generation.load(std::memory_order_relaxed);
        slot.generation.store((was + 1) & kGenerationMask, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.fn.store(fn, std::memory_order_relaxed);
        slot.context.store(context, std::memory_order_relaxed);
        const uintptr_t generation = (was + 2) & kGenerationMask;
        slot.generation.store(generation, std::memory_order_release);
        word = generation * kSlots + index;
    }
    const uintptr_t replaced = current.exchange(word, std::memory_order_acq_rel);
    if (replaced != kNoPair)
        slots[replaced % kSlots].taken.store(false, std::memory_order_release);
}

// Set while this thread runs the handler: a message the handler causes goes
// past it. Initial-exec, as the SIGPIPE hold's.
__attribute__((tls_model("initial-exec"))) thread_local bool in_handler = false;

// True when the handler took the message.
bool handled(int prio, const char *func, int line, const char *text)
{
    if (in_handler)
        return false;
    const Pair pair = pair_in_force();
    if (pair.fn == nullptr)
        return false;
    const int saved_errno = errno;
    in_handler = true;
    const bool taken = pair.fn(pair.context, prio, func, line, text) != 0;
    in_handler = false;
    errno = saved_errno;
    return taken;
}

// NO_COLOR set and not empty: decorated lines without colour. -1 until the
// first look at the environment (at log_open, or at the first line).
std::atomic<int> plain_state{-1};

int look_for_no_color()
{
    const char *no_color = getenv("NO_COLOR");
    const int plain = no_color != nullptr && *no_color != '\0' ? 1 : 0;
    plain_state.store(plain, std::memory_order_relaxed);
    return plain;
}

bool plain_lines()
{
    const int state = plain_state.load(std::memory_order_relaxed);
    return (state < 0 ? look_for_no_color() : state) > 0;
}

// The colour that opens a decorated line of the library's level `prio`.
const char *level_colour(int prio)
{
    if (prio == LOG_ERR)
        return YAKV2_COLOUR_ERROR;
    if (prio == LOG_WARNING)
        return YAKV2_COLOUR_WARNING;
    return YAKV2_COLOUR_INFO;
}

} // namespace

std::atomic<int> yakv2::trace_state{YAKV2_TRACE ? -1 : 0};

bool yakv2::trace_first_look()
{
    // secure_getenv: the user who starts a set-user-ID program does not
    // decide what it logs.
    const char *env = secure_getenv("YAKV2_TRACE");
    int expected = -1;
    // A yakv2_set_trace() that came first wins.
    trace_state.compare_exchange_strong(expected, env != nullptr && strcmp(env, "0") == 0 ? 0 : 1,
                                        std::memory_order_relaxed);
    return trace_state.load(std::memory_order_relaxed) > 0;
}

extern "C" {

void yakv2_set_trace(int on)
{
    if (YAKV2_TRACE)
        yakv2::trace_state.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

int yakv2_trace(void)
{
    return yakv2::trace_on() ? 1 : 0;
}

int yakv2_set_log_handler(yakv2_log_handler_fn handler, void *context)
{
    set_pair(handler, context);
    return 0;
}

yakv2_log_handler_fn yakv2_get_log_handler(void **context)
{
    const Pair pair = pair_in_force();
    if (context != nullptr)
        *context = pair.context;
    return pair.fn;
}

void log_open(const char *name, int daemon)
{
    install_handlers(true);
    look_for_no_color();
    log_name = name;
    openlog(name, LOG_PID, daemon ? LOG_DAEMON : LOG_USER);
}

void log_close(void)
{
    install_handlers(false);
}

void log_print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_print(format, ap);
    va_end(ap);
}

} // extern "C"

void yakv2::hex_dump(const void *buf, int len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    // A full line is 16 values, two spaces apart: 62 characters.
    char pstr[1024];
    size_t used = 0;
    for (int i = 1; i <= len; i++) {
        const unsigned b = bytes[i - 1];
        const int column = i % 16;
        if (column == 1)
            used = 0; // a new line: "xx "
        else
            pstr[used++] = ' '; // " xx " inside a line, " xx" at its end
        pstr[used++] = kHex[b >> 4];
        pstr[used++] = kHex[b & 0xf];
        if (column != 0)
            pstr[used++] = ' ';
        pstr[used] = '\0';
        if (column == 0)
            log_line(LOG_INFO, __LINE__, "print_buffer", "Info: %s", pstr);
    }
    if (len > 0 && len % 16 != 0)
        log_line(LOG_INFO, __LINE__, "print_buffer", "Info: %s", pstr);
}

extern "C" void print_buffer(const void *buf, int len)
{
    yakv2::hex_dump(buf, len);
}

void yakv2::log_line(int prio, int line, const char *func, const char *format, ...)
{
    static constexpr char kReset[] = YAKV2_COLOUR_RESET "\n";
    const int saved_errno = errno;
    const bool plain = plain_lines();
    const char *const colour = plain ? "" : level_colour(prio);
    const char *const end = plain ? "\n" : kReset;
    const size_t end_len = strlen(end);
    // The decorated line is built around the message, which is formatted
    // once, in place; syslog gets the message part of the same buffer.
    char out[1536];
    const int pre = snprintf(out, sizeof(out), "%s%s(%d:%s): ", colour, log_name, line, func);
    const size_t room = sizeof(out) - sizeof(kReset);
    va_list ap;
    if (pre >= 0 && static_cast<size_t>(pre) < room) {
        errno = saved_errno;
        va_start(ap, format);
        const int n = vsnprintf(out + pre, room - static_cast<size_t>(pre), format, ap);
        va_end(ap);
        if (n >= 0 && static_cast<size_t>(pre) + static_cast<size_t>(n) < room) {
            yakv2::record_line(prio, format, out + pre, saved_errno);
            if (handled(prio, func, line, out + pre)) {
                errno = saved_errno;
                return;
            }
            syslog(prio, "%s", out + pre);
            memcpy(out + pre + n, end, end_len + 1);
            emit(out, static_cast<size_t>(pre + n) + end_len);
            errno = saved_errno;
            return;
        }
    }
    // Longer than the line buffer: the record takes what fits of it, the
    // handler the whole text if it can be had, the outputs the two passes
    // of the public macro.
    if (prio <= LOG_WARNING) {
        errno = saved_errno;
        va_start(ap, format);
        (void)vsnprintf(out, sizeof(out), format, ap);
        va_end(ap);
        yakv2::record_line(prio, format, out, saved_errno);
    }
    if (current.load(std::memory_order_relaxed) != kNoPair) {
        char *text = nullptr;
        errno = saved_errno;
        va_start(ap, format);
        const int n = vasprintf(&text, format, ap);
        va_end(ap);
        const bool taken = n >= 0 && handled(prio, func, line, text);
        if (n >= 0)
            free(text);
        if (taken) {
            errno = saved_errno;
            return;
        }
    }
    errno = saved_errno;
    va_start(ap, format);
    vsyslog(prio, format, ap);
    va_end(ap);
    errno = saved_errno;
    log_print("%s%s(%d:%s): ", colour, log_name, line, func);
    errno = saved_errno;
    va_start(ap, format);
    vlog_print(format, ap);
    va_end(ap);
    log_print("%s", end);
    errno = saved_errno;
}

void yakv2::console_line(const char *text, size_t len, const char *func, int line)
{
    const int saved_errno = errno;
    if (!handled(YAKV2_LOG_CONSOLE, func, line, text))
        console_write(text, len, false);
    errno = saved_errno;
}
