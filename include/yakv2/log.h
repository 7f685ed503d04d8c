/* SPDX-License-Identifier: MIT */
/*
 * Logging for the process: every message goes to syslog as plain text and,
 * decorated with colour, identity, line and function, to standard error or
 * to the system console.
 *
 * SIGUSR1 toggles debug_level between 0 and 1 (starting from 999); SIGUSR2
 * toggles whether decorated lines go to "/dev/console" instead of stderr.
 * The handlers are installed by log_open() and removed by log_close().
 *
 * The application may switch the library's trace off at run time
 * (yakv2_set_trace) and see each of the library's messages first, through
 * a handler of its own (yakv2_set_log_handler).
 *
 * The message format of log_error(), log_warning() and log_info() must be a
 * string literal; data from a peer or a file is only ever passed as an
 * argument.
 */
#ifndef YAKV2_LOG_H
#define YAKV2_LOG_H

#include <errno.h>
#include <signal.h>
#include <syslog.h>

#include <yakv2/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Verbosity switch for the application; the library never reads it. */
YAKV2_EXPORT extern volatile sig_atomic_t debug_level;
/* Identity shown in decorated lines; log_open() stores the caller's pointer. */
YAKV2_EXPORT extern const char *log_name;

YAKV2_EXPORT void log_open(const char *name, int daemon);
YAKV2_EXPORT void log_close(void);
YAKV2_EXPORT void log_print(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
YAKV2_EXPORT void print_buffer(const void *buf, int len);

/*
 * The trace: the library's info lines, the hex dump of every packet it sends
 * and receives, and the console line per YAK business packet. On by default;
 * off, none of it is formatted or written, and errors and warnings are
 * written as before. It starts off when the environment variable YAKV2_TRACE
 * is "0" at the library's first message, unless yakv2_set_trace() was called
 * before (a set-user-ID program does not read it). A library built with
 * YAKV2_TRACE=OFF has no trace: the switch stays off and yakv2_trace()
 * returns 0. Either may be called at any time from any thread; a switch
 * takes effect from the next message on. print_buffer() called by the
 * application writes whether the trace is on or off.
 */
YAKV2_EXPORT_1_1 void yakv2_set_trace(int on);
YAKV2_EXPORT_1_1 int yakv2_trace(void);

/*
 * A message handler. Each of the library's messages (errors, warnings, the
 * info lines of the trace, print_buffer's lines) is passed to it first:
 * level is LOG_ERR, LOG_WARNING or LOG_INFO, function and line name where the
 * library logged it, text is the message as syslog gets it (no colour, no
 * prefix, a trailing "\r\n" kept). A non-zero return means the library
 * writes nothing else for that message (no syslog record, no decorated
 * line); zero lets it go on to both. A message the trace switch left out
 * never reaches it. Messages the application logs itself through the macros
 * below do not pass through it.
 *
 * The trace's console line, one per YAK business packet, reaches it too,
 * at level YAKV2_LOG_CONSOLE, with the line as the console gets it (its
 * "\n" kept). A non-zero return keeps that line off the console; zero lets
 * it be written there, and nowhere else (it never goes to syslog). It is
 * written without waiting: a console that cannot take it at once loses it.
 * YAKV2_LOG_CONSOLE is LOG_DEBUG, which the library uses for nothing else,
 * so that a handler written before it came passes on a valid syslog
 * priority, and one that looks only at the three levels above is unchanged.
 *
 * The handler runs on the thread that called the library, so it may run on
 * several threads at once, and inside the library's calls: it must return
 * without waiting for another of the library's calls, must not longjmp out,
 * and may change errno (the library keeps its own across the call).
 * The strings are valid only during the call. A message the library logs
 * while the handler runs on the same thread (the handler called into the
 * library) is not handed to the handler again; it goes to syslog and the
 * decorated line.
 *
 * A handler may end the YAK client whose operation logged the message,
 * with yak_client_disconnect() or yak_client_free(). Inside one of that
 * client's calls both are deferred until the call returns: the operation
 * stops before it sends or reads anything more and is abandoned, the call
 * returns -1, and after a free the client is gone. Another operation
 * started on that client from the handler is refused (-1, with an error
 * line). A lux_client_free() from inside a reception of that LUX client is
 * deferred alike: the reception returns -1, then the client is released.
 *
 * yakv2_set_log_handler() may be called at any time from any thread; a
 * message sees the old pair or the new one, never the handler of one with
 * the context of the other. A null handler removes it. A set allocates
 * nothing and keeps nothing of the pair it replaced, however many distinct
 * pairs come and go. Returns 0 (-1 with errno ENOMEM was possible before
 * 1.2; a caller that tests for it needs no change). yakv2_get_log_handler()
 * returns the handler in force (null when none) and stores its context in
 * *context unless context is null, so a caller can put back the handler it
 * replaced.
 */
#define YAKV2_LOG_CONSOLE LOG_DEBUG
typedef int (*yakv2_log_handler_fn)(void *context, int level, const char *function, int line,
                                    const char *text);
YAKV2_EXPORT_1_1 int yakv2_set_log_handler(yakv2_log_handler_fn handler, void *context);
YAKV2_EXPORT_1_1 yakv2_log_handler_fn yakv2_get_log_handler(void **context);

/*
 * The colour that opens a decorated line of each level, and the reset that
 * ends it. The library's own decorated lines have neither when the
 * environment variable NO_COLOR is set and not empty, as log_open() finds it
 * (or the library's first line, when the program has not called it). The
 * macros below colour the application's own lines as they always have.
 */
#define YAKV2_COLOUR_ERROR "\033[1;31m"
#define YAKV2_COLOUR_WARNING "\033[1;33m"
#define YAKV2_COLOUR_INFO "\033[36m"
#define YAKV2_COLOUR_RESET "\033[0m"

/*
 * The trailing "%s" swallows an empty string appended by the level macros,
 * so a message without arguments is still a valid ISO C variadic call.
 * errno is kept for both writes, so "Error(%s)" messages show the same text
 * twice, and is left as it was for the caller.
 */
#ifdef __cplusplus
#define YAKV2_GLOBAL_ ::
#else
#define YAKV2_GLOBAL_
#endif

#define YAKV2_LOG_(prio, colour, fmt, ...)                                                         \
    do {                                                                                           \
        int yakv2_saved_errno_ = errno;                                                            \
        YAKV2_GLOBAL_ syslog((prio), fmt "%s", __VA_ARGS__);                                       \
        errno = yakv2_saved_errno_;                                                                \
        YAKV2_GLOBAL_ log_print("%s%s(%d:%s): " fmt "%s" YAKV2_COLOUR_RESET "\n", (colour),        \
                                YAKV2_GLOBAL_ log_name, __LINE__, __func__, __VA_ARGS__);          \
        errno = yakv2_saved_errno_;                                                                \
    } while (0)

#define log_error(...) YAKV2_LOG_(LOG_ERR, YAKV2_COLOUR_ERROR, __VA_ARGS__, "")
#define log_warning(...) YAKV2_LOG_(LOG_WARNING, YAKV2_COLOUR_WARNING, __VA_ARGS__, "")
#define log_info(...) YAKV2_LOG_(LOG_INFO, YAKV2_COLOUR_INFO, __VA_ARGS__, "")

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_LOG_H */
