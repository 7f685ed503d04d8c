// SPDX-License-Identifier: MIT
// The library's side of the broadcast rule (src/netlink/broadcast_rule.cc):
// the rule itself logs nothing, so a failure to ask the kernel is logged here.
#include "broadcast.h"

#include <errno.h>
#include <string.h>

#include "netlink/broadcast_rule.h"
#include "trace.h"

namespace yakv2
{

int lux_is_broadcast(in_addr addr)
{
    BroadcastRuleFailure failure;
    const int result = destination_is_broadcast(addr, failure);
    if (result < 0) {
        errno = failure.error; // the record's errno is the one the line names
        log_error("Error(%s): %s", strerror(failure.error), failure.step);
    }
    return result;
}

} // namespace yakv2
