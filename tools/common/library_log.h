// SPDX-License-Identifier: MIT
// The library's messages as yak and lux show them. The trace is off unless
// -v or --log asks for it. Each message the library hands over goes to
// syslog as the library itself would write it, decorated to standard error
// under -v (in colour only on a terminal and without NO_COLOR), without
// colour to the --log file; and the first error since the last
// clear_first_error() is kept, so that a client that could not be made
// can say why (a client's failures are in its own record).
#pragma once

#include "client_args.h"

namespace yakv2_tools
{

struct LibraryError {
    bool set = false;
    int line = 0;
    char function[64] = "";
    char text[512] = ""; // without the trailing line end
};

// Opens the library's logging under `name` with the trace and outputs the
// options ask for; exit status 2 when the --log file cannot be opened.
void start_logging(const ClientArgs &a, const char *name);
void stop_logging();

void clear_first_error();
const LibraryError &first_error();

// "traced build" or "built without trace": whether the library can trace.
const char *library_build();

} // namespace yakv2_tools
