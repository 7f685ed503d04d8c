// SPDX-License-Identifier: MIT
// Who may answer a request (reply_origin.cc): after a unicast request only
// its destination, after a broadcast or multicast any responder.
#pragma once

#include <netinet/in.h>

#include "client_internal.h"

namespace yakv2
{

// Records the packet's peer as the destination of the request about to go out.
void lux_request_dest_set(LuxClientState *state);
// True when a datagram from `from` may answer the last request; logs a
// warning when it may not.
bool lux_reply_sender_ok(LuxClientState *state, const sockaddr_storage &from);

} // namespace yakv2
