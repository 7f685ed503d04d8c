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

bool yak_overdue(YakClient *self)
{
    YakClientState *state = yak_state(self);
    if (state->op_deadline == kNoDeadline || yak_now_ms() < state->op_deadline)
        return false;
    note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_DEADLINE);
    log_error("Error: %s exceeded its deadline of %d ms", state->op_name, state->op_deadline_ms);
    return true;
}

Due yak_due(YakClient *self, int64_t &deadline)
{
    const int64_t now = yak_now_ms();
    const int64_t op_deadline = yak_state(self)->op_deadline;
    if (deadline == kNoDeadline)
        deadline = now + yak_timeout_ms(self->timeout);
    // Whichever passed first says why the wait ends.
    if (op_deadline != kNoDeadline && op_deadline <= deadline && yak_overdue(self))
        return Due::overdue;
    return now < deadline ? Due::wait : Due::timed_out;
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

// The end of a _start or step: the operation's result once it ended, -1
// once a handler stopped it (ClientCall then abandons it).
int settle(YakClientState *state)
{
    if (yak_stop_asked(&state->pub))
        return yak_op_outcome(&state->pub, -1);
    yak_watch_sync(&state->pub);
    if (!state->op.done())
        return YAKV2_PENDING;
    const int result = state->op.result();
    state->op.reset();
    state->op_deadline = kNoDeadline;
    return yak_op_outcome(&state->pub, result);
}

// A _start refused: the client is busy, or its transport is not the
// library's own and may block.
bool refused(YakClient *self, const char *call)
{
    if (yak_op_busy(self) || yak_in_call(self)) {
        const Refusal refusal(yak_state(self)->errors);
        log_error("Error: %s: another operation is in progress", call);
        return true;
    }
    if (!yak_slots_own(self)) {
        const Refusal refusal(yak_state(self)->errors);
        log_error("Error: %s: the transport is the caller's own, which may block", call);
        return true;
    }
    return false;
}

// A blocking call refused while an operation is in progress.
bool busy(YakClient *self, const char *call)
{
    if (!yak_op_busy(self) && !yak_in_call(self))
        return false;
    const Refusal refusal(yak_state(self)->errors);
    log_error("Error: %s: another operation is in progress", call);
    return true;
}

// The Task is made (and has run up to its first wait) before it gets here;
// the _start call marked the client as driven by steps before making it.
int begin(YakClient *self, Task task)
{
    YakClientState *state = yak_state(self);
    state->op = static_cast<Task &&>(task);
    return settle(state);
}

// Arms the caller's deadline for the operation `name` about to begin.
void arm_deadline(YakClient *self, const char *name)
{
    YakClientState *state = yak_state(self);
    error_begin(state->errors);
    state->op_name = name;
    state->op_deadline_ms = state->deadline_ms;
    state->op_deadline = state->deadline_ms > 0 ? yak_now_ms() + state->deadline_ms : kNoDeadline;
}

// Marks the operation `name` that follows as driven by the caller's loop.
YakClient *by_steps(YakClient *self, const char *name)
{
    yak_state(self)->blocking = false;
    arm_deadline(self, name);
    return self;
}

// A blocking call's operation, its deadline armed for as long as it runs.
class BlockingOperation
{
  public:
    BlockingOperation(YakClient *self, const char *name) : self_(self), blocking_(self)
    {
        arm_deadline(self, name);
    }
    ~BlockingOperation() { yak_state(self_)->op_deadline = kNoDeadline; }
    BlockingOperation(const BlockingOperation &) = delete;
    BlockingOperation &operator=(const BlockingOperation &) = delete;

  private:
    YakClient *self_;
    BlockingCall blocking_;
};

} // namespace

int yak_run(YakClient *self, Task task)
{
    YakClientState *state = yak_state(self);
    while (!task.done()) {
        if (yak_stop_asked(self))
            return -1; // stopped at a checkpoint or a wait: not resumed again
        struct pollfd pfd;
        const int ms = wait_of(state, &pfd);
        const int rc = poll(&pfd, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue; // a handler ran: wait for what is left
        if (rc < 0) {
            note_failure(YAKV2_ERR_SYSTEM);
            log_error("Error(%m): select");
            return -1; // the Task ends here, its frames destroyed
        }
        resume(state, rc > 0 ? pfd.revents : short{0});
    }
    return yak_call_result(self, task.result());
}

int yak_op_outcome(YakClient *self, int result)
{
    YakClientState *state = yak_state(self);
    if (yak_stop_asked(self)) {
        const ErrorScope scope(&state->errors.op);
        note_failure(YAKV2_ERR_ABANDONED);
        result = -1;
    }
    return error_end(state->errors, result);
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
    state->op_deadline = kNoDeadline;
}

ClientCall::~ClientCall()
{
    if (--state_->calls > 0 || !yak_stop_asked(&state_->pub))
        return;
    YakClient *self = &state_->pub;
    // Abandoned as by a call from outside. Closing may log, and a handler
    // that asks again meanwhile is only noted: the call is still on.
    state_->calls++;
    yak_op_abandon(self);
    self->disconnect(self);
    state_->calls--;
    const bool release = state_->free_asked;
    state_->stop_asked = false;
    state_->free_asked = false;
    if (release)
        yak_client_release(self);
}

} // namespace yakv2

extern "C" {

int yak_client_connect_start(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::refused(self, __func__))
        return -1;
    const yakv2::ClientCall call(self);
    return yakv2::begin(
        self, yakv2::ops::yak_client_connect(yakv2::by_steps(self, "yak_client_connect")));
}

int yak_client_request_start(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::refused(self, __func__))
        return -1;
    const yakv2::ClientCall call(self);
    return yakv2::begin(self, yakv2::ops::yak_client_request(
                                  yakv2::by_steps(self, "yak_client_request"), opcode, src, snk));
}

int yak_client_disconnect_start(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::refused(self, __func__))
        return -1;
    const yakv2::ClientCall call(self);
    return yakv2::begin(
        self, yakv2::ops::yak_client_disconnect(yakv2::by_steps(self, "yak_client_disconnect")));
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
        const yakv2::Refusal refusal(state->errors);
        log_error("Error: %s: no operation in progress", __func__);
        return -1;
    }
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    const yakv2::ClientCall call(self);
    yakv2::resume(state, revents);
    return yakv2::settle(state);
}

const Yakv2Error *yak_client_last_error(const YakClient *self)
{
    return self ? &yakv2::yak_state(self)->errors.last.e : &yakv2::kNoClientError;
}

int yak_client_set_deadline(YakClient *self, int ms)
{
    if (ms < 0) {
        const yakv2::Refusal refusal(yakv2::yak_state(self)->errors);
        return -1;
    }
    yakv2::yak_state(self)->deadline_ms = ms;
    return 0;
}

int yak_client_connect(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::busy(self, __func__))
        return -1;
    const yakv2::BlockingOperation operation(self, __func__);
    return yakv2::yak_op_outcome(self, yakv2::yak_run(self, yakv2::ops::yak_client_connect(self)));
}

int yak_client_disconnect(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::yak_in_call(self)) {
        // From inside one of this client's calls (a log handler): the
        // operation stops, and is abandoned when that call returns.
        yakv2::yak_state(self)->stop_asked = true;
        return 0;
    }
    if (yakv2::yak_op_busy(self)) {
        // Abandoned: closed where it stands, nothing more sent; that is
        // the operation's outcome.
        const yakv2::ClientCall call(self);
        yakv2::yak_op_abandon(self);
        yakv2::note_failure(YAKV2_ERR_ABANDONED);
        yakv2::error_end(yakv2::yak_state(self)->errors, -1);
        return self->disconnect(self);
    }
    const yakv2::BlockingOperation operation(self, __func__);
    return yakv2::yak_op_outcome(self,
                                 yakv2::yak_run(self, yakv2::ops::yak_client_disconnect(self)));
}

int yak_client_request(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (yakv2::busy(self, __func__))
        return -1;
    const yakv2::BlockingOperation operation(self, __func__);
    return yakv2::yak_op_outcome(
        self, yakv2::yak_run(self, yakv2::ops::yak_client_request(self, opcode, src, snk)));
}

} // extern "C"
