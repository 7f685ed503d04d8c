// SPDX-License-Identifier: MIT
// Whether a LUX request's destination is a broadcast (any responder may
// answer): the shared rule of netlink/broadcast_rule.h, with its failures
// logged.
#pragma once

#include <netinet/in.h>

namespace yakv2
{

// 1 when it is, 0 when it is not, -1 (logged) when the kernel could not be asked.
int lux_is_broadcast(in_addr addr);

} // namespace yakv2
