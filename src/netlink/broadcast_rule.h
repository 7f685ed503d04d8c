// SPDX-License-Identifier: MIT
// Whether a datagram to an IPv4 destination is a broadcast, so that any
// responder may answer it: the limited broadcast and multicast groups by
// their address alone, otherwise as the kernel routes it or as one of the
// machine's interfaces names it. Logs nothing: the library and the tools
// each report a failure their own way.
#pragma once

#include <netinet/in.h>

namespace yakv2
{

// The step that could not ask the kernel ("socket", "sendto", "recv",
// "RTM_GETADDR") and the errno value it failed with.
struct BroadcastRuleFailure {
    const char *step = nullptr;
    int error = 0;
};

// True for 255.255.255.255 and for multicast groups (224.0.0.0/4), which
// need no question to the kernel.
bool broadcast_by_address(in_addr addr);

// 1 when `addr` is a broadcast destination, 0 when it is not, -1 when the
// kernel could not be asked (why in `failure`).
int destination_is_broadcast(in_addr addr, BroadcastRuleFailure &failure);

} // namespace yakv2
