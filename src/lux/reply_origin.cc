// SPDX-License-Identifier: MIT
// Who may answer a request. After a unicast request only its destination
// may (the address and port the request went to, so a responder bound to
// 0.0.0.0 must answer from that address); after a broadcast or a multicast
// any responder may, and each one accepted becomes the peer in turn.
#include "reply_origin.h"

#include <arpa/inet.h>
#include <string.h>

#include "broadcast.h"
#include "netlink/broadcast_rule.h"
#include "error_record.h"
#include "trace.h"

namespace yakv2
{
namespace
{

bool same_sender(const sockaddr_in &a, const sockaddr_storage &b)
{
    if (b.ss_family != AF_INET)
        return false;
    const auto &bin = reinterpret_cast<const sockaddr_in &>(b);
    return a.sin_addr.s_addr == bin.sin_addr.s_addr && a.sin_port == bin.sin_port;
}

LuxReach reach_of(const sockaddr_in &dest)
{
    // A failed lookup counts as unicast: a stranger's datagram is the
    // worse thing to accept.
    return lux_is_broadcast(dest.sin_addr) == 1 ? LuxReach::broadcast : LuxReach::unicast;
}

} // namespace

void lux_request_dest_set(LuxClientState *state)
{
    const LuxPacket &p = state->pub.packet;
    memset(&state->request_dest, 0, sizeof(state->request_dest));
    if (p.addr.ss_family == AF_INET)
        memcpy(&state->request_dest, &p.addr, sizeof(state->request_dest));
    // Interfaces are only asked once a datagram from elsewhere arrives.
    state->request_reach = broadcast_by_address(state->request_dest.sin_addr) ? LuxReach::broadcast
                                                                              : LuxReach::unknown;
}

bool lux_reply_sender_ok(LuxClientState *state, const sockaddr_storage &from)
{
    if (same_sender(state->request_dest, from))
        return true;
    if (state->request_reach == LuxReach::unknown)
        state->request_reach = reach_of(state->request_dest);
    if (state->request_reach == LuxReach::broadcast)
        return true;
    char host[INET_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (from.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(from);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host));
        port = ntohs(in.sin_port);
    }
    char dest[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &state->request_dest.sin_addr, dest, sizeof(dest));
    note_failure(YAKV2_ERR_PROTOCOL, YAKV2_ERR_OTHER_SENDER);
    log_warning("Warning: Dropped LUX packet from %s:%u, the request went to %s:%u", host, port,
                dest, static_cast<unsigned>(ntohs(state->request_dest.sin_port)));
    return false;
}

} // namespace yakv2
