// SPDX-License-Identifier: MIT
#include "client_args.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

namespace yakv2_tools
{

// Fills the ClientArgs that the tools share, first from the options and then, in default_endpoint,
// from the environment or the tool's own defaults. A null host or port means not given, so
// default_endpoint has to come after the options. The strings are kept as pointers, not copies, so
// the arguments and the environment must stay in place while the struct is used.
bool client_option(int option, const char *arg, ClientArgs &a)
{
    switch (option) {
    case 'H':
        a.host = arg;
        return true;
    case 'p':
        // Called for its check alone, as it exits on a bad port; the text itself is what is
        // stored.
        port_option(arg);
        a.port = arg;
        return true;
    case 't':
        if (!parse_seconds(arg, a.timeout) || a.timeout > 86400)
            usage_error("bad time-out '%s' (seconds, 0 to 86400)", arg);
        return true;
    case kOptionMaxTime:
        // 0 is refused because the field uses it to mean no limit.
        if (!parse_seconds(arg, a.max_time) || a.max_time <= 0 || a.max_time > 86400)
            usage_error("bad --max-time '%s' (seconds, more than 0, at most 86400)", arg);
        return true;
    case kOptionStats:
        a.stats = true;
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

void default_endpoint(ClientArgs &a, const char *host, const char *port, bool use_port_variable)
{
    const char *env_host = getenv("YAKV2_HOST");
    const char *env_port = use_port_variable ? getenv("YAKV2_PORT") : nullptr;
    // A variable that is set but empty counts as not set.
    if (a.host == nullptr)
        a.host = env_host && *env_host ? env_host : host;
    if (a.port == nullptr && env_port && *env_port) {
        port_option(env_port); // as if given with -p
        a.port = env_port;
    }
    if (a.port == nullptr)
        a.port = port;
}

void warn_unread_stdin(const char *option)
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        say("warning: standard input is a pipe, but the request is sent without it (%s - "
            "sends it)",
            option);
}

} // namespace yakv2_tools
