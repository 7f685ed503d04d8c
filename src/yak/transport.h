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
// channel) and has no deadline of its own on the direct transport (only the
// operation's, when the caller set one); send
// writes everything or fails after a wait of the time-out without progress,
// with the send's own line; recv fills exactly what it is asked or fails,
// keeping what arrived beyond it for the next receive; every failure is
// logged once, where it happens; a step whose operation's deadline passed
// fails with that line alone; disconnect (a slot only) closes without
// waiting. A step suspends only in a YakWait, whose deadline is what
// yak_client_pollfd() reports.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <coroutine>

#include "error_record.h"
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
//
// The fields every request reads or writes come first, packed into as few
// cache lines as they fill, then the error records (an operation clears
// the first bytes of the one under way) and the frames: with thousands of
// clients, each line a request touches is a miss. Fields a request leaves
// alone go last.
struct YakClientState {
    YakClient pub;
    // Bytes the peer sent ahead, moved out of the packet buffer (see
    // `ahead`): first, where it shares the packet buffer's last line,
    // which a request of a few bytes does not touch either.
    uint8_t *spill;

    // The direct transport's read-ahead. A receive into the packet buffer
    // reads as much as the buffer holds from there on (a whole packet,
    // usually, in one system call); what is beyond what it asked for stays
    // in place, where the packet's next piece is due, and `ahead` points at
    // it. Bytes still there when the packet is whole belong to the packets
    // after it: yak_transport_packet_end() moves them to `spill`, allocated
    // the first time a peer sends ahead and kept for the client's life,
    // before the buffer is written again. Bytes are handed out exactly as
    // asked; nothing here knows what they are.
    const uint8_t *ahead;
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
    // Where the operation stands, as static texts a debugger prints: the
    // protocol's step (yak_step) and the last wait's label (YakWait).
    const char *step_label;
    const char *wait_label;

    // The library's calls that run this client's code on the caller's
    // stack now (ClientCall). A log handler runs inside them, and what it
    // asks of the client meanwhile (a disconnect, a free) is done when the
    // outermost one returns: the operation stops at its next YakCheckpoint.
    unsigned calls;
    bool stop_asked; // yak_client_disconnect() from inside
    bool free_asked; // yak_client_free() from inside
    // The caller's bound on a whole operation (yak_client_set_deadline), in
    // ms; 0: none. Each public call arms it anew, for everything under it.
    int deadline_ms;
    int op_deadline_ms;                // the armed one's length, and the call
    const char *op_name;               // it bounds, for its line
    int64_t op_deadline = kNoDeadline; // CLOCK_MONOTONIC ms of the armed one
    // The caller's watch hook (yak_client_set_watch) and what it was told last.
    YakClientWatch watch_fn;
    void *watch_ctx;
    int watch_fd = -1;
    short watch_events;

    // The failure of the operation under way, and the outcome shown by
    // yak_client_last_error(): filled under each ClientCall.
    ErrorRecords errors;
    FrameArena frames;

    // The process that opened the transport: in another one (a forked
    // child) the connection is the parent's, and closing sends nothing.
    pid_t connected_by;
};

inline YakClientState *yak_state(YakClient *self)
{
    return reinterpret_cast<YakClientState *>(self);
}
inline const YakClientState *yak_state(const YakClient *self)
{
    return reinterpret_cast<const YakClientState *>(self);
}

inline FrameArena &yak_frames(YakClient *self)
{
    return yak_state(self)->frames;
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
    // A failed connect of this transport is followed by the disassociation,
    // as a disconnection begins (SSH). The protocol layer sends it
    // (assoc.cc): a transport calls nothing above it. The connect has closed
    // everything by then, so the packet goes nowhere on the library's own
    // send (it fails without a line); a caller's own send slot sees it.
    bool disassoc_after_failed_connect;
};

// True while every slot is the one creation installed (client.cc): looked
// at before every use of the transport.
inline bool yak_slots_own(const YakClient *self)
{
    const YakTransportSteps *steps = yak_state(self)->steps;
    return steps && steps->connect_step && self->connect == steps->connect &&
           self->disconnect == steps->disconnect && self->set_timeout == steps->set_timeout &&
           self->send == steps->send && self->recv == steps->recv;
}
// True when the connect slot is the one creation installed and that
// transport's failed connect is followed by the disassociation (client.cc).
bool yak_disassoc_after_failed_connect(const YakClient *self);
// The transport's operations as the layers above use them: the steps, or
// the slots a caller installed, which may block (client.cc).
Task yak_transport_connect(YakClient *self);
Task yak_transport_send(YakClient *self, const void *buf, unsigned int len);
Task yak_transport_recv(YakClient *self, void *buf, unsigned int len);

// The packet in the buffer is whole, or given up: bytes the direct
// transport read beyond it are moved out of the buffer, which the next
// packet overwrites. -1 (logged) when there is no room for them.
int yak_transport_packet_end(YakClient *self);

// The descriptor the transport runs on (the TCP socket, or the SSH
// session's), -1 when there is none (client.cc).
int yak_transport_fd(const YakClient *self);
// True while the transport is open: a socket, or an SSH channel (client.cc).
bool yak_transport_open(const YakClient *self);

// Milliseconds of CLOCK_MONOTONIC.
int64_t yak_now_ms();

// What a step may do after a call that found nothing to do. The wait's own
// deadline is set at the first such call after progress (now + the
// time-out) and kept by the ones that follow; the operation's deadline ends
// it when that comes first.
enum class Due {
    wait,      // not yet: wait, then try again
    timed_out, // the time-out passed: the step logs its own line
    overdue,   // the operation's deadline passed: logged already
};
Due yak_due(YakClient *self, int64_t &deadline);
// True, after logging the operation's deadline line, once it has passed.
bool yak_overdue(YakClient *self);
// The earlier of two deadlines, either of which may be kNoDeadline.
inline int64_t yak_earlier(int64_t a, int64_t b)
{
    if (a == kNoDeadline)
        return b;
    return b == kNoDeadline || a < b ? a : b;
}

// Suspends the Task until the descriptor is ready for `events` or the
// deadline (or the operation's, when earlier) has passed; resumes with the revents the step was
// given, or, when it was given none, with what a look without waiting finds.
struct YakWait {
    YakClient *self;
    int fd;
    short events;
    int64_t deadline;
    const char *label; // what is waited for, "direct: receive", "ssh: authentication"

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept
    {
        YakClientState *state = yak_state(self);
        state->waiting = h;
        state->wait_fd = fd;
        state->wait_events = events;
        state->wait_deadline = yak_earlier(deadline, state->op_deadline);
        state->wait_label = label;
        state->revents = 0;
    }
    short await_resume() const noexcept;
};

// Names the step of the protocol that the waits from here on serve ("assoc:
// answer", "request: pull reply"): a static text.
inline void yak_step(YakClient *self, const char *label)
{
    yak_state(self)->step_label = label;
}

// Where a suspended operation waits, in one line: "assoc: answer (direct:
// receive)", the step and the wait; "" when none waits. For tests; in a
// debugger, `p *(yakv2::YakClientState *)client` shows both labels.
struct YakWaitText {
    char s[96];
};
inline const char *yak_wait_label(const YakClient *self, YakWaitText &text)
{
    const YakClientState *state = yak_state(self);
    text.s[0] = '\0';
    if (state->op.valid() && state->waiting)
        snprintf(text.s, sizeof(text.s), "%s (%s)", state->step_label ? state->step_label : "-",
                 state->wait_label ? state->wait_label : "-");
    return text.s;
}

// True once a handler asked, from inside a call, to disconnect or free the
// client: the operation must not touch the transport again.
inline bool yak_stop_asked(const YakClient *self)
{
    const YakClientState *state = yak_state(self);
    return state->stop_asked || state->free_asked;
}

// Where a step is about to use the transport. Once a handler asked to
// disconnect or free the client, the Task suspends here for good, and the
// call that runs it destroys it: nothing more is sent or read.
struct YakCheckpoint {
    YakClient *self;

    bool await_ready() const noexcept { return !yak_stop_asked(self); }
    void await_suspend(std::coroutine_handle<>) const noexcept
    {
        yak_state(self)->waiting = nullptr;
    }
    void await_resume() const noexcept {}
};

// A Task that a handler stopped before it began: it suspends at its
// checkpoint for good, and the call that runs it destroys it (client.cc).
Task yak_stopped(YakClient *self);

// Around each of the library's calls that runs the client's operation (or
// closes it), made before its Task, which starts at once. A
// yak_client_disconnect() or yak_client_free() made inside (by a log
// handler) is only noted; when the outermost call ends, the operation is
// abandoned, the transport closed and, for a free, the client released
// (step.cc). The call's own result is then the abandoned one,
// yak_call_result().
//
// While it lives, the failures found on this thread are this client's
// operation's (ErrorScope).
class ClientCall
{
  public:
    explicit ClientCall(YakClient *self) : state_(yak_state(self)), scope_(&state_->errors.op)
    {
        state_->calls++;
    }
    ~ClientCall();
    ClientCall(const ClientCall &) = delete;
    ClientCall &operator=(const ClientCall &) = delete;

  private:
    YakClientState *state_;
    ErrorScope scope_;
};

// What a call returns: its operation's result, or -1 once a handler asked
// to disconnect or free the client during it.
inline int yak_call_result(const YakClient *self, int result)
{
    return yak_stop_asked(self) ? -1 : result;
}

// The end of an operation with `result`, shown by yak_client_last_error();
// one a handler stopped ends abandoned unless it had failed already (step.cc).
int yak_op_outcome(YakClient *self, int result);

// True while one of the library's calls runs this client's code.
inline bool yak_in_call(const YakClient *self)
{
    return yak_state(self)->calls > 0;
}

// Drives a Task to its end on this thread: poll, then step (step.cc). A
// signal whose handler runs resumes the wait for what is left of it. A
// Task stopped at a YakCheckpoint ends the run with -1.
int yak_run(YakClient *self, Task task);

// Around a blocking call, made before its Task (which starts at once):
// the transport may then wait inside its system calls.
class BlockingCall
{
  public:
    explicit BlockingCall(YakClient *self)
        : call_(self), state_(yak_state(self)), was_(state_->blocking)
    {
        state_->blocking = true;
    }
    // The flag is put back before call_ ends, which may release the client.
    ~BlockingCall() { state_->blocking = was_; }
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;

  private:
    ClientCall call_;
    YakClientState *state_;
    bool was_;
};
// Whether a _start call's operation is in progress, and ending it where it
// stands (its frames destroyed, nothing sent).
bool yak_op_busy(const YakClient *self);
void yak_op_abandon(YakClient *self);

// The transport opened by this process (set by the connect steps), or not
// yet opened: false only in another process, a forked child, whose closing
// must leave the connection on the wire to the process that made it.
void yak_mark_connected(YakClient *self);
bool yak_connected_here(const YakClient *self);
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
// Releases the record and everything it owns, closing nothing (client.cc).
void yak_client_release(YakClient *self);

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
