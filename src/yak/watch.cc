// SPDX-License-Identifier: MIT
// The watch hook: tells an event loop which descriptor a client waits on
// and for what, when that changes, and before the descriptor is closed, so
// that the loop's watcher never outlives the descriptor it watches.
#include <errno.h>
#include <libssh/libssh.h>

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

// The descriptor the open transport holds, or -1. libssh closes its socket
// itself on some errors; it then reports none.
int transport_fd(const YakClient *self)
{
    if (self->session)
        return ssh_get_fd(self->session);
    return self->sock;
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
        tell(state, transport_fd(self), 0);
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
