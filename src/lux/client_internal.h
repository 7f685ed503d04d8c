// SPDX-License-Identifier: MIT
// What the LUX client keeps beside its public record. lux_client_new()
// allocates both as one block, the public record first, so a LuxClient
// pointer from the caller is also a pointer to this.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "yakv2/lux/client.h"

namespace yakv2
{

enum class LuxReach : uint8_t {
    unknown,   // not yet asked: only a datagram from another sender makes it matter
    unicast,   // only the destination itself may answer
    broadcast, // any responder may answer
};

struct LuxClientState {
    LuxClient pub;
    // Where the last request went: a reply must come from there unless that
    // was a broadcast address. The peer in pub.packet moves on with each
    // accepted reply, while further replies to a broadcast may still come.
    sockaddr_in request_dest;
    LuxReach request_reach;
    // The host and port the client was made for, where
    // lux_client_reset_peer() points it again.
    sockaddr_storage home;
    socklen_t home_len;
};

inline LuxClientState *lux_state(LuxClient *client)
{
    return reinterpret_cast<LuxClientState *>(client);
}

} // namespace yakv2
