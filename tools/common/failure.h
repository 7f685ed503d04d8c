// SPDX-License-Identifier: MIT
// Why a call of the library failed, from the client's record of it
// (yak_client_last_error, lux_client_last_error): the one-line reason the
// tools print after "STEP failed: ", and the exit status of its kind.
#pragma once

#include <stddef.h>

#include <yakv2/error.h>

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

// A record without a failure: reason stays empty, status 1.
Failure explain(const Yakv2Error &e, const FailureContext &ctx);
// A client that could not be made has no record: its first error line.
Failure explain_creation(const LibraryError &e);

// Prints "PROG: STEP failed[: REASON]" and the hint line; returns the status.
int report(const char *step, const Failure &f);

} // namespace yakv2_tools
