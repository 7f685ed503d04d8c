// SPDX-License-Identifier: MIT
// Why a call of the library failed, from its first error line: the one-line
// reason the tools print after "STEP failed: ", and the exit status of its
// class.
#pragma once

#include <stddef.h>

#include "library_log.h"

namespace yakv2_tools
{

// The exit statuses beyond success (0), a failed exchange (1) and bad usage (2).
constexpr int kExitConnect = 3;   // cannot connect or authenticate
constexpr int kExitTimeout = 4;   // no answer in time
constexpr int kExitPeerError = 5; // the peer answered with an error code

// What the tool knows about the call, to name things in the reason.
struct FailureContext {
    const char *in = nullptr;  // the request's file, when it comes from one
    const char *out = nullptr; // the reply's file, when it goes to one
    double timeout = 0;        // seconds of each wait
    bool ssh = false;
    const char *host = "";
    const char *port = "";
};

struct Failure {
    int status = 1;
    char reason[768] = "";
    char hint[768] = ""; // a second line: how to fix it, when the tool knows
};

// `e` unset: the library said nothing (reason stays empty, status 1).
Failure explain(const LibraryError &e, const FailureContext &ctx);

// Prints "PROG: STEP failed[: REASON]" and the hint line; returns the status.
int report(const char *step, const Failure &f);
// Both at once, from the library's first error since clear_first_error().
int report_library_failure(const char *step, const FailureContext &ctx);

} // namespace yakv2_tools
