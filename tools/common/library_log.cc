// SPDX-License-Identifier: MIT
#include "library_log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <yakv2/log.h>

#include "cli.h"
#include "interrupt.h"
#include "stdio_endpoints.h"

namespace yakv2_tools
{

namespace
{

struct Outputs {
    bool verbose = false; // decorated lines on standard error
    bool colour = false;
    int log_fd = -1; // the --log file
    const char *name = "";
};

Outputs outputs;
LibraryError first;

const char *colour_of(int level)
{
    if (level <= LOG_ERR)
        return YAKV2_COLOUR_ERROR;
    if (level == LOG_WARNING)
        return YAKV2_COLOUR_WARNING;
    return YAKV2_COLOUR_INFO;
}

void keep_first_error(const char *function, int line, const char *text, size_t len)
{
    if (first.set)
        return;
    first.set = true;
    first.line = line;
    (void)snprintf(first.function, sizeof(first.function), "%s", function);
    (void)snprintf(first.text, sizeof(first.text), "%.*s", static_cast<int>(len), text);
}

// Takes every message but the console line: the library writes nothing of its own for them.
int on_message(void *, int level, const char *function, int line, const char *text)
{
    // The per-packet console line stays the console's, as it always was.
    if (level == YAKV2_LOG_CONSOLE)
        return 0;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    if (level <= LOG_ERR)
        keep_first_error(function, line, text, len);
    syslog(level, "%s", text);
    const int n = static_cast<int>(len);
    if (outputs.verbose) {
        if (outputs.colour)
            dprintf(STDERR_FILENO, "%s%s(%d:%s): %.*s" YAKV2_COLOUR_RESET "\n", colour_of(level),
                    outputs.name, line, function, n, text);
        else
            dprintf(STDERR_FILENO, "%s(%d:%s): %.*s\n", outputs.name, line, function, n, text);
    }
    if (outputs.log_fd >= 0)
        dprintf(outputs.log_fd, "%s(%d:%s): %.*s\n", outputs.name, line, function, n, text);
    return 1;
}

bool colour_wanted()
{
    const char *no_colour = getenv("NO_COLOR");
    return isatty(STDERR_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

} // namespace

void start_logging(const ClientArgs &a, const char *name)
{
    outputs.name = name;
    outputs.verbose = a.verbose;
    outputs.colour = a.verbose && colour_wanted();
    if (a.log) {
        outputs.log_fd =
            open(a.log, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | O_APPEND, 0644);
        if (outputs.log_fd < 0)
            usage_error("cannot open the log %s: %s", a.log, strerror(errno));
    }
    // Whatever the library would still write to descriptor 2 on its own
    // stays off the terminal unless -v.
    if (!hand_over_stderr(nullptr, a.verbose))
        usage_error("cannot open /dev/null: %s", strerror(errno));
    interruption_messages_follow();
    yakv2_set_trace(a.verbose || a.log != nullptr);
    if (yakv2_set_log_handler(on_message, nullptr) < 0) {
        say("out of memory");
        exit(kExitFailed);
    }
    // Ignored while the library's handlers are not installed: log_close puts
    // back what it found, and a toggle sent just before the exit must not
    // kill the tool.
    (void)signal(SIGUSR1, SIG_IGN);
    (void)signal(SIGUSR2, SIG_IGN);
    log_open(name, 0);
    if (a.quiet)
        setlogmask(LOG_UPTO(LOG_WARNING));
}

void stop_logging()
{
    log_close();
    yakv2_set_log_handler(nullptr, nullptr);
    if (outputs.log_fd >= 0)
        close(outputs.log_fd);
    outputs.log_fd = -1;
}

void clear_first_error()
{
    first = LibraryError();
}

const LibraryError &first_error()
{
    return first;
}

const char *library_build()
{
    const int was = yakv2_trace();
    yakv2_set_trace(1);
    const bool traced = yakv2_trace() != 0;
    yakv2_set_trace(was);
    return traced ? "traced build" : "built without trace";
}

} // namespace yakv2_tools
