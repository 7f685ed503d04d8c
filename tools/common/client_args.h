// SPDX-License-Identifier: MIT
// What yak and lux share around the library's client: the options they
// have in common and their defaults from the environment.
#pragma once

#include <getopt.h>

namespace yakv2_tools
{

struct ClientArgs {
    const char *host = nullptr; // the tool's default
    const char *port = nullptr;
    double timeout = -1; // seconds of each wait; below 0 the client's own
    double max_time = 0; // seconds for the whole command; 0 without limit
    const char *log = nullptr;
    bool verbose = false;
    bool quiet = false;
    bool stats = false;
};

enum { kOptionLog = 512, kOptionMaxTime, kOptionStats };
#define YAKV2_CLIENT_OPTIONS                                                                       \
    {"host", required_argument, nullptr, 'H'}, {"port", required_argument, nullptr, 'p'},          \
        {"timeout", required_argument, nullptr, 't'},                                              \
        {"max-time", required_argument, nullptr, yakv2_tools::kOptionMaxTime},                     \
        {"stats", no_argument, nullptr, yakv2_tools::kOptionStats},                                \
        {"log", required_argument, nullptr, yakv2_tools::kOptionLog},                              \
        {"verbose", no_argument, nullptr, 'v'},                                                    \
    {                                                                                              \
        "quiet", no_argument, nullptr, 'q'                                                         \
    }
#define YAKV2_CLIENT_SHORT_OPTIONS "H:p:t:vq"

// Takes -H, -p, -t, --max-time, --stats, --log, -v and -q; false for any
// other option.
bool client_option(int option, const char *arg, ClientArgs &a);

// -H and -p not given: YAKV2_HOST and YAKV2_PORT, else `host` and `port`;
// with `use_port_variable` false YAKV2_PORT is left alone (the SSH
// transport's port is the server's).
void default_endpoint(ClientArgs &a, const char *host, const char *port, bool use_port_variable);

// Warns when standard input is a pipe or a file nobody asked to read: the
// request is then sent without it.
void warn_unread_stdin(const char *option);

} // namespace yakv2_tools
