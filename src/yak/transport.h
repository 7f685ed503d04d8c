// SPDX-License-Identifier: MIT
// The two transports behind a client's five slots (connect, disconnect,
// set_timeout, send, recv): a plain TCP connection (transport_direct.cc)
// and an SSH forwarding channel (transport_ssh.cc, ssh_steps.cc). Client
// creation (client.cc) installs one set.
//
// Each transport has its operations twice: as the slots (blocking calls,
// with the contract written beside the slots in yakv2/yak/client.h) and as
// steps (Task coroutines, task.h) that wait by suspending. The slots run
// the steps to their end (step.cc); the packet layer uses the steps while
// the slots are the library's own, and the slots once a caller replaced
// any of them.
//
// What the steps guarantee, as the slots do (the contract in full is in
// yakv2/yak/client.h): connect leaves nothing open on failure (sock -1, no
// channel) and has no deadline of its own on the direct transport; send
// writes everything or fails after a wait of the time-out without progress,
// with the send's own line; recv fills exactly what it is asked or fails,
// keeping what arrived beyond it for the next receive; every failure is
// logged once, where it happens; disconnect (a slot only) closes without
// waiting. A step suspends only in a YakWait, whose deadline is what
// yak_client_pollfd() reports.
#pragma once

#include <stdint.h>

#include <coroutine>

#include "task.h"
#include "yakv2/yak/client.h"

namespace yakv2
{

struct YakTransportSteps;

// A wait without a deadline (a connect).
constexpr int64_t kNoDeadline = -1;

// What a YAK client keeps beside its public record. yak_client_new()
// allocates both as one block, the public record first, so a YakClient
// pointer from the caller is also a pointer to this.
struct YakClientState {
    YakClient pub;
    // The direct transport's read-ahead: a receive shorter than this buffer
    // reads as much as the buffer holds (a whole packet, usually, in one
    // system call), and what is beyond what it asked for waits here for the
    // next receives. Bytes are handed out exactly as asked; nothing here
    // knows what they are.
    uint8_t ahead[YAK_PACKET_SIZE];
    uint16_t ahead_pos;
    uint16_t ahead_len;
    // The last call on the socket was a send: the answer cannot be there
    // yet, so the next receive waits before it looks.
    bool answer_due;
    // A blocking call drives the operation (yak_run): the direct transport
    // may wait inside its receive, under the socket's receive time-out.
    bool blocking;
    // The receive time-out the direct transport's socket holds, in ms; 0: none.
    int rcvtimeo_ms;

    // The transport installed at creation, in step form.
    const YakTransportSteps *steps;
    // The operation a _start call began, until its last step.
    Task op;
    // The innermost wait of a suspended Task, resumed by the next step.
    std::coroutine_handle<> waiting;
    int wait_fd;
    short wait_events;
    short revents;
    int64_t wait_deadline; // CLOCK_MONOTONIC ms, or kNoDeadline
    FrameArena frames;
    // The caller's watch hook (yak_client_set_watch) and what it was told last.
    YakClientWatch watch_fn;
    void *watch_ctx;
    int watch_fd = -1;
    short watch_events;
};

inline YakClientState *yak_state(YakClient *self)
{
    return reinterpret_cast<YakClientState *>(self);
}
inline const YakClientState *yak_state(const YakClient *self)
{
    return reinterpret_cast<const YakClientState *>(self);
}

// A transport's slots and its step forms, installed together.
struct YakTransportSteps {
    int (*connect)(YakClient *self);
    int (*disconnect)(YakClient *self);
    int (*set_timeout)(YakClient *self, int seconds);
    int (*send)(YakClient *self, const void *buf, unsigned int len);
    int (*recv)(YakClient *self, void *buf, unsigned int len);
    Task (*connect_step)(YakClient *self);
    Task (*send_step)(YakClient *self, const uint8_t *buf, unsigned int len);
    Task (*recv_step)(YakClient *self, uint8_t *buf, unsigned int len);
};

// True while every slot is the one creation installed (client.cc).
bool yak_slots_own(const YakClient *self);
// The transport's operations as the layers above use them: the steps, or
// the slots a caller installed, which may block (client.cc).
Task yak_transport_connect(YakClient *self);
Task yak_transport_send(YakClient *self, const void *buf, unsigned int len);
Task yak_transport_recv(YakClient *self, void *buf, unsigned int len);

// Milliseconds of CLOCK_MONOTONIC.
int64_t yak_now_ms();

// The deadline of a wait after a call that found nothing to do: set at the
// first such wait after progress (now + the time-out), kept by the ones that
// follow. False once it has passed.
bool yak_still_due(int64_t &deadline, long timeout);

// Suspends the Task until the descriptor is ready for `events` or the
// deadline has passed; resumes with the revents the step was given, or, when
// it was given none, with what a look without waiting finds.
struct YakWait {
    YakClient *self;
    int fd;
    short events;
    int64_t deadline;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept
    {
        YakClientState *state = yak_state(self);
        state->waiting = h;
        state->wait_fd = fd;
        state->wait_events = events;
        state->wait_deadline = deadline;
        state->revents = 0;
    }
    short await_resume() const noexcept;
};

// Drives a Task to its end on this thread: poll, then step (step.cc). A
// signal whose handler runs resumes the wait for what is left of it.
int yak_run(YakClient *self, Task task);

// Around a blocking call, made before its Task (which starts at once):
// the transport may then wait inside its system calls.
class BlockingCall
{
  public:
    explicit BlockingCall(YakClient *self) : state_(yak_state(self)), was_(state_->blocking)
    {
        state_->blocking = true;
    }
    ~BlockingCall() { state_->blocking = was_; }
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;

  private:
    YakClientState *state_;
    bool was_;
};
// Whether a _start call's operation is in progress, and ending it where it
// stands (its frames destroyed, nothing sent).
bool yak_op_busy(const YakClient *self);
void yak_op_abandon(YakClient *self);

// The watch hook (watch.cc): sync tells it what the client waits for now,
// at the end of every _start and step; closing tells it -1 before the
// transport's descriptor is closed.
void yak_watch_sync(YakClient *self);
void yak_watch_closing(YakClient *self);

// Direct TCP transport: slots, and steps (installed by client.cc).
extern const YakTransportSteps kYakDirect;
int yak_client_connect_direct(YakClient *self);
int yak_client_disconnect_direct(YakClient *self);
int yak_client_set_timeout_direct(YakClient *self, int seconds);
int yak_client_send_direct(YakClient *self, const void *buf, unsigned int len);
int yak_client_recv_direct(YakClient *self, void *buf, unsigned int len);

// SSH forwarding-channel transport.
extern const YakTransportSteps kYakSsh;
int yak_client_connect_ssh(YakClient *self);
int yak_client_disconnect_ssh(YakClient *self);
int yak_client_set_timeout_ssh(YakClient *self, int seconds);
int yak_client_send_ssh(YakClient *self, const void *buf, unsigned int len);
int yak_client_recv_ssh(YakClient *self, void *buf, unsigned int len);

// Creation and release of the SSH half of a client: the session, its
// options and the credentials. init logs its own failure and returns -1;
// what it made is released by yak_client_release_ssh (called by
// yak_client_free).
int yak_client_init_ssh(YakClient *self, const char *host, const char *port, int use_password,
                        const char *user, const char *password);
void yak_client_release_ssh(YakClient *self);

// A wait of `seconds` in milliseconds, as poll() and libssh take it: a
// signed 32-bit count, so longer time-outs are cut to the largest one
// (about 24 days); 0 or less gives up at once.
inline int yak_timeout_ms(long seconds)
{
    if (seconds <= 0)
        return 0;
    if (seconds > INT32_MAX / 1000)
        return INT32_MAX;
    return static_cast<int>(seconds * 1000);
}

} // namespace yakv2
