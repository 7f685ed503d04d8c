// SPDX-License-Identifier: MIT
// Driving a YAK client's operations: by the caller's event loop (the step
// interface) or to their end on the caller's thread (the blocking calls,
// which are the same loop with poll).
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include "ops.h"
#include "trace.h"
#include "transport.h"

namespace yakv2
{

int64_t yak_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool yak_still_due(int64_t &deadline, long timeout)
{
    const int64_t now = yak_now_ms();
    if (deadline == kNoDeadline) {
        deadline = now + yak_timeout_ms(timeout);
        return true;
    }
    return now < deadline;
}

short YakWait::await_resume() const noexcept
{
    YakClientState *state = yak_state(self);
    if (state->revents != 0)
        return state->revents;
    // Stepped without news (a time-out, or a check): look, without waiting.
    struct pollfd pfd = {fd, events, 0};
    return poll(&pfd, 1, 0) > 0 ? pfd.revents : short{0};
}

namespace
{

// What the wait in progress is for: its descriptor and directions, and the
// milliseconds until its deadline (-1: none).
int wait_of(const YakClientState *state, struct pollfd *pfd)
{
    pfd->fd = state->wait_fd;
    pfd->events = state->wait_events;
    pfd->revents = 0;
    if (state->wait_deadline == kNoDeadline)
        return -1;
    const int64_t left = state->wait_deadline - yak_now_ms();
    if (left <= 0)
        return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void resume(YakClientState *state, short revents)
{
    std::coroutine_handle<> h = state->waiting;
    state->waiting = nullptr;
    state->revents = revents;
    h.resume();
}

// The end of a _start or step: the operation's result once it ended.
int settle(YakClientState *state)
{
    yak_watch_sync(&state->pub);
    if (!state->op.done())
        return YAKV2_PENDING;
    const int result = state->op.result();
    state->op.reset();
    return result;
}

// A _start refused: the client is busy, or its transport is not the
// library's own and may block.
bool refused(const YakClient *self, const char *call)
{
    if (yak_op_busy(self)) {
        log_error("Error: %s: another operation is in progress", call);
        return true;
    }
    if (!yak_slots_own(self)) {
        log_error("Error: %s: the transport is the caller's own, which may block", call);
        return true;
    }
    return false;
}

// The Task is made (and has run up to its first wait) before it gets here;
// the _start call marked the client as driven by steps before making it.
int begin(YakClient *self, Task task)
{
    YakClientState *state = yak_state(self);
    state->op = static_cast<Task &&>(task);
    return settle(state);
}

// Marks the operations that follow as driven by the caller's loop.
YakClient *by_steps(YakClient *self)
{
    yak_state(self)->blocking = false;
    return self;
}

} // namespace

int yak_run(YakClient *self, Task task)
{
    YakClientState *state = yak_state(self);
    while (!task.done()) {
        struct pollfd pfd;
        const int ms = wait_of(state, &pfd);
        const int rc = poll(&pfd, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue; // a handler ran: wait for what is left
        if (rc < 0) {
            log_error("Error(%s): select", strerror(errno));
            return -1; // the Task ends here, its frames destroyed
        }
        resume(state, rc > 0 ? pfd.revents : short{0});
    }
    return task.result();
}

bool yak_op_busy(const YakClient *self)
{
    return yak_state(self)->op.valid();
}

void yak_op_abandon(YakClient *self)
{
    YakClientState *state = yak_state(self);
    state->waiting = nullptr;
    state->op.reset();
}

} // namespace yakv2

extern "C" {

int yak_client_connect_start(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::refused(self, __func__))
        return -1;
    return yakv2::begin(self, yakv2::ops::yak_client_connect(yakv2::by_steps(self)));
}

int yak_client_request_start(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::refused(self, __func__))
        return -1;
    return yakv2::begin(self,
                        yakv2::ops::yak_client_request(yakv2::by_steps(self), opcode, src, snk));
}

int yak_client_disconnect_start(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::refused(self, __func__))
        return -1;
    return yakv2::begin(self, yakv2::ops::yak_client_disconnect(yakv2::by_steps(self)));
}

int yak_client_pollfd(const YakClient *self, struct pollfd *pfd)
{
    const yakv2::YakClientState *state = yakv2::yak_state(self);
    if (!yakv2::yak_op_busy(self) || !state->waiting) {
        pfd->fd = -1;
        pfd->events = 0;
        pfd->revents = 0;
        return -1;
    }
    return yakv2::wait_of(state, pfd);
}

int yak_client_step(YakClient *self, short revents)
{
    yakv2::YakClientState *state = yakv2::yak_state(self);
    if (!yakv2::yak_op_busy(self) || !state->waiting) {
        log_error("Error: %s: no operation in progress", __func__);
        return -1;
    }
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    yakv2::resume(state, revents);
    return yakv2::settle(state);
}

int yak_client_connect(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::yak_op_busy(self)) {
        log_error("Error: %s: another operation is in progress", __func__);
        return -1;
    }
    const yakv2::BlockingCall blocking(self);
    return yakv2::yak_run(self, yakv2::ops::yak_client_connect(self));
}

int yak_client_disconnect(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::yak_op_busy(self)) {
        // Abandoned: closed where it stands, nothing more sent.
        yakv2::yak_op_abandon(self);
        return self->disconnect(self);
    }
    const yakv2::BlockingCall blocking(self);
    return yakv2::yak_run(self, yakv2::ops::yak_client_disconnect(self));
}

int yak_client_request(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::yak_op_busy(self)) {
        log_error("Error: %s: another operation is in progress", __func__);
        return -1;
    }
    const yakv2::BlockingCall blocking(self);
    return yakv2::yak_run(self, yakv2::ops::yak_client_request(self, opcode, src, snk));
}

} // extern "C"
