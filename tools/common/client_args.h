// What yak and lux share around the library's client: the options they
// have in common, the logging set-up, and the line that names a failed step.
#pragma once

#include <getopt.h>

namespace yakv2_tools
{

struct ClientArgs {
    const char *host = nullptr; // the library's default
    const char *port = nullptr;
    int timeout = -1; // the client's own
    const char *log = nullptr;
    bool verbose = false;
    bool quiet = false;
};

enum { kOptionLog = 512 };
#define YAKV2_CLIENT_OPTIONS                                                                       \
    {"host", required_argument, nullptr, 'H'}, {"port", required_argument, nullptr, 'p'},          \
        {"timeout", required_argument, nullptr, 't'},                                              \
        {"log", required_argument, nullptr, yakv2_tools::kOptionLog},                              \
        {"verbose", no_argument, nullptr, 'v'},                                                    \
    {                                                                                              \
        "quiet", no_argument, nullptr, 'q'                                                         \
    }
#define YAKV2_CLIENT_SHORT_OPTIONS "H:p:t:vq"

// Takes -H, -p, -t, --log, -v and -q; false for any other option.
bool client_option(int option, const char *arg, ClientArgs &a);

// Hands descriptor 2 over to the log (exit status 2 when it cannot be
// opened) and opens the library's logging under `name`; with --quiet, info
// lines stay out of syslog. SIGUSR1 and SIGUSR2 are ignored but while the
// library's handlers are in place.
void start_logging(const ClientArgs &a, const char *name);
void stop_logging();

// "STEP failed", and where the library's lines about it are.
void report_failure(const ClientArgs &a, const char *step);

} // namespace yakv2_tools
