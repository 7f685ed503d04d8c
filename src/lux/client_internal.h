// SPDX-License-Identifier: MIT
// What the LUX client keeps beside its public record. lux_client_new()
// allocates both as one block, the public record first, so a LuxClient
// pointer from the caller is also a pointer to this.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "error_record.h"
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
    // The failure of the call under way, and the outcome shown by
    // lux_client_last_error().
    ErrorRecords errors;
};

inline LuxClientState *lux_state(LuxClient *client)
{
    return reinterpret_cast<LuxClientState *>(client);
}

// Releases the record and closes its socket (client.cc).
void lux_client_release(LuxClient *client);

// Around each call of a request or a reception. Its failures are the
// client's last outcome (lux_client_last_error(), set by result() of the
// outermost call). A log handler may free the client meanwhile, which is
// then done when the call returns, and the call returns -1.
class LuxCall
{
  public:
    explicit LuxCall(LuxClient *client)
        : state_(lux_state(client)), outer_(state_->calls == 0), scope_(&state_->errors.op)
    {
        if (outer_)
            error_begin(state_->errors);
        state_->calls++;
    }
    ~LuxCall()
    {
        if (--state_->calls == 0 && state_->free_asked)
            lux_client_release(&state_->pub);
    }
    LuxCall(const LuxCall &) = delete;
    LuxCall &operator=(const LuxCall &) = delete;
    int result(int rc) const
    {
        if (state_->free_asked) {
            note_failure(YAKV2_ERR_ABANDONED);
            rc = -1;
        }
        return outer_ ? error_end(state_->errors, rc) : rc;
    }

  private:
    LuxClientState *state_;
    bool outer_;
    ErrorScope scope_;
};

} // namespace yakv2
