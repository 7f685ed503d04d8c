/*
 * Logging for the process: every message goes to syslog as plain text and,
 * decorated with colour, identity, line and function, to standard error or
 * to the system console.
 *
 * SIGUSR1 toggles debug_level between 0 and 1 (starting from 999); SIGUSR2
 * toggles whether decorated lines go to "/dev/console" instead of stderr.
 * The handlers are installed by log_open() and removed by log_close().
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

/* The colour that opens a decorated line of each level, and the reset that ends it. */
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
