#include "client_args.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>

#include <yakv2/log.h>

#include "cli.h"
#include "stdio_endpoints.h"

namespace yakv2_tools
{

bool client_option(int option, const char *arg, ClientArgs &a)
{
    uint32_t n = 0;
    switch (option) {
    case 'H':
        a.host = arg;
        return true;
    case 'p':
        port_option(arg);
        a.port = arg;
        return true;
    case 't':
        if (!parse_number(arg, 86400, n))
            usage_error("bad time-out '%s' (whole seconds)", arg);
        a.timeout = static_cast<int>(n);
        return true;
    case kOptionLog:
        a.log = arg;
        return true;
    case 'v':
        a.verbose = true;
        return true;
    case 'q':
        a.quiet = true;
        return true;
    default:
        return false;
    }
}

void start_logging(const ClientArgs &a, const char *name)
{
    if (!hand_over_stderr(a.log, a.verbose))
        usage_error("cannot open the log %s: %s", a.log ? a.log : "/dev/null", strerror(errno));
    // Ignored while the library's handlers are not installed: log_close puts
    // back what it found, and a toggle sent just before the exit must not
    // kill the tool.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    log_open(name, 0);
    if (a.quiet)
        setlogmask(LOG_UPTO(LOG_WARNING));
}

void stop_logging()
{
    log_close();
}

void report_failure(const ClientArgs &a, const char *step)
{
    if (a.log)
        say("%s failed (the library's lines are in %s)", step, a.log);
    else if (a.verbose)
        say("%s failed", step);
    else
        say("%s failed (--log FILE or -v shows the library's lines)", step);
}

} // namespace yakv2_tools
