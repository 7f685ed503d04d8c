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
    // A reception in progress on the caller's stack (LuxCall), and a
    // lux_client_free() that a log handler made inside it: done as it returns.
    unsigned calls;
    bool free_asked;
};

inline LuxClientState *lux_state(LuxClient *client)
{
    return reinterpret_cast<LuxClientState *>(client);
}

// Releases the record and closes its socket (client.cc).
void lux_client_release(LuxClient *client);

// Around a call that goes on using the client after it logs: a log handler
// may free the client meanwhile, which is then done when the call returns,
// and the call returns -1 (result()).
class LuxCall
{
  public:
    explicit LuxCall(LuxClient *client) : state_(lux_state(client)) { state_->calls++; }
    ~LuxCall()
    {
        if (--state_->calls == 0 && state_->free_asked)
            lux_client_release(&state_->pub);
    }
    LuxCall(const LuxCall &) = delete;
    LuxCall &operator=(const LuxCall &) = delete;
    int result(int rc) const { return state_->free_asked ? -1 : rc; }

  private:
    LuxClientState *state_;
};

} // namespace yakv2
