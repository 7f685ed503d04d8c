// SPDX-License-Identifier: MIT
// The watch hook: tells an event loop which descriptor a client waits on
// and for what, when that changes, and before the descriptor is closed, so
// that the loop's watcher never outlives the descriptor it watches.
#include <errno.h>

#include "transport.h"

namespace yakv2
{

namespace
{

void tell(YakClientState *state, int fd, short events)
{
    if (!state->watch_fn || (fd == state->watch_fd && events == state->watch_events))
        return;
    state->watch_fd = fd;
    state->watch_events = events;
    state->watch_fn(state->watch_ctx, fd, events);
}

} // namespace

void yak_watch_sync(YakClient *self)
{
    YakClientState *state = yak_state(self);
    if (!state->watch_fn)
        return;
    if (yak_op_busy(self) && state->waiting)
        tell(state, state->wait_fd, state->wait_events);
    else
        tell(state, yak_transport_fd(self), 0);
}

void yak_watch_closing(YakClient *self)
{
    tell(yak_state(self), -1, 0);
}

} // namespace yakv2

extern "C" {

int yak_client_set_watch(YakClient *self, YakClientWatch fn, void *ctx)
{
    if (!self) {
        errno = EINVAL;
        return -1;
    }
    yakv2::YakClientState *state = yakv2::yak_state(self);
    state->watch_fn = fn;
    state->watch_ctx = ctx;
    state->watch_fd = -1;
    state->watch_events = 0;
    yakv2::yak_watch_sync(self);
    return 0;
}

} // extern "C"
