// SPDX-License-Identifier: MIT
// The direct transport: a plain TCP connection to the peer.
//
// Every system call on the socket is made without waiting (MSG_DONTWAIT; the
// descriptor itself stays blocking for whoever else uses it). Where one would
// wait, the step suspends on the socket with a deadline of the client's
// time-out from the last progress, and the next step tries again: a wait is a
// poll, which the kernel restarts after a stop and continue, and the look
// after it finds data that arrived meanwhile, however late the step comes.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "trace.h"
#include "transport.h"
#include "usock.h"
#include "wire.h"

namespace yakv2
{
namespace
{

constexpr const char *kRecvName = "yak_client_recv_direct";
// What the waits are for, as a debugger or a test reads them.
constexpr const char *kConnectWait = "direct: connect";
constexpr const char *kSendWait = "direct: send";
constexpr const char *kRecvWait = "direct: receive";

void timed_out(YakClient *self)
{
    note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
    log_error("Error: Receiving YAK packet exceeded timeout");
    self->timedout = 1;
}

int bad_socket()
{
    errno = EBADF;
    note_failure(YAKV2_ERR_TRANSPORT);
    log_error("Error(%m): select");
    return -1;
}

void log_recv(ssize_t n)
{
    log_info("Info: %s %d show packet has been received, len = %d \r\n", kRecvName, __LINE__,
             static_cast<int>(n));
}

void received(const uint8_t *start, size_t total)
{
    log_info("Info: %s %d show packet has been received, totalLen = %d:\r\n", kRecvName, __LINE__,
             static_cast<int>(total));
    if (yakv2::kTrace)
        yakv2::hex_dump(start, static_cast<int>(total));
}

static_assert(sizeof(YAK_PACKET) == YAK_PACKET_SIZE, "the packet buffer is one packet");

bool in_packet(const YakClient *self, const uint8_t *p)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto buf = reinterpret_cast<uintptr_t>(yak_packet_bytes(&self->packet));
    return at >= buf && at < buf + YAK_PACKET_SIZE;
}

// Bytes read ahead into the packet buffer moved out of it.
int keep_ahead(YakClient *self)
{
    YakClientState *state = yak_state(self);
    if (state->ahead_len == 0 || !in_packet(self, state->ahead))
        return 0;
    if (!state->spill) {
        state->spill = static_cast<uint8_t *>(malloc(YAK_PACKET_SIZE));
        if (!state->spill) {
            log_error("Error: no room for the %u bytes the peer sent ahead",
                      static_cast<unsigned>(state->ahead_len));
            state->ahead_len = 0;
            return -1;
        }
    }
    memmove(state->spill, state->ahead, state->ahead_len);
    state->ahead = state->spill;
    return 0;
}

// Hands out up to `len` bytes read ahead, at `to`: in place when they are
// there already.
int take_ahead(YakClient *self, uint8_t *to, size_t len, size_t &taken)
{
    YakClientState *state = yak_state(self);
    taken = len < state->ahead_len ? len : state->ahead_len;
    if (taken == 0)
        return 0;
    // Moved aside first, so that the copy cannot overwrite what follows.
    if (state->ahead != to && keep_ahead(self) < 0) {
        taken = 0;
        return -1;
    }
    if (state->ahead != to)
        memcpy(to, state->ahead, taken);
    state->ahead += taken;
    state->ahead_len = static_cast<uint16_t>(state->ahead_len - taken);
    return 0;
}

// Driven by a blocking call, the receive itself is the wait, under the
// socket's receive time-out (SO_RCVTIMEO, set when it changes): one system
// call per packet, as a plain client makes. Linux fails such a receive with
// EINTR after a stop and continue as well as after a handler ran; then a
// look without waiting takes what arrived meanwhile, and only what is left
// of the time-out (or of the operation, when that ends first) is waited
// again. Returns what recv returns, EAGAIN once the time-out passed; a
// socket that takes no time-out gets a look only, and the caller's poll
// waits.
ssize_t recv_in_wait(YakClient *self, uint8_t *to, size_t room, int64_t &deadline)
{
    YakClientState *state = yak_state(self);
    const int limit = yak_timeout_ms(self->timeout);
    if (limit <= 0)
        return recv(self->sock, to, room, MSG_DONTWAIT);
    // The whole time-out for a new wait keeps the socket's setting as it is.
    const auto left = [&](int64_t now) {
        const int64_t until = yak_earlier(deadline, state->op_deadline);
        return until - now >= limit ? limit : static_cast<int>(until - now);
    };
    const int64_t now = yak_now_ms();
    if (deadline == kNoDeadline)
        deadline = now + limit;
    state->wait_label = kRecvWait; // the wait is the receive itself
    int want = left(now);
    for (;;) {
        if (want <= 0) {
            errno = EAGAIN;
            return -1;
        }
        if (state->rcvtimeo_ms != want) {
            const struct timeval tv = {want / 1000, static_cast<suseconds_t>(want % 1000) * 1000};
            if (setsockopt(self->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
                return recv(self->sock, to, room, MSG_DONTWAIT);
            state->rcvtimeo_ms = want;
        }
        const ssize_t n = recv(self->sock, to, room, 0);
        if (n >= 0 || errno != EINTR)
            return n;
        const ssize_t look = recv(self->sock, to, room, MSG_DONTWAIT);
        if (look >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return look;
        want = left(yak_now_ms());
    }
}

// The socket made blocking again once its connect is over: the descriptor
// is the caller's to see (YakClient.sock), as it always was.
int finish_connect(int fd)
{
    if (usock_connect_result(fd) < 0)
        return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return -1;
    // Packets are written whole; without this, a small packet sent right
    // after another (the association confirmation, then the token request)
    // waits for the peer's delayed acknowledgement.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return 0;
}

} // namespace

// The steps, named as the slots they serve (the log lines carry the name).
namespace steps
{

Task yak_client_connect_direct(YakClient *self)
{
    YakClientState *state = yak_state(self);
    state->ahead_len = 0; // a new stream, a new socket
    state->answer_due = false;
    state->rcvtimeo_ms = 0;
    bool pending = false;
    const int fd = usock_start(USOCK_TCP | USOCK_NUMERIC, self->host, self->port, &pending);
    if (fd < 0) {
        note_failure(YAKV2_ERR_CONNECT, YAKV2_ERR_AT_TCP);
        log_error("Error(%m): usock");
        co_return -1;
    }
    // Abandoning the connect closes it like any other (disconnect).
    self->sock = fd;
    yak_mark_connected(self);
    // No deadline of its own: a connect ends when the system says so, or
    // when the operation's deadline passes.
    while (pending && !(co_await YakWait{self, fd, POLLOUT, kNoDeadline, kConnectWait})) {
        if (yak_overdue(self)) {
            close(fd);
            self->sock = -1;
            co_return -1;
        }
    }
    if (finish_connect(fd) < 0) {
        const int saved = errno;
        yak_watch_closing(self);
        close(fd);
        self->sock = -1;
        errno = saved;
        note_failure(YAKV2_ERR_CONNECT, YAKV2_ERR_AT_TCP);
        log_error("Error(%m): usock");
        co_return -1;
    }
    co_return 0;
}

// What the first try of a send returned, and its errno.
struct SendTry {
    ssize_t n;
    int err;
};

// The rest of a send that its first try did not finish: it waits while the
// peer takes nothing more, but no longer than a receive would.
Task yak_client_send_direct(YakClient *self, const uint8_t *at, unsigned int len, SendTry tried)
{
    size_t left = len;
    int64_t deadline = kNoDeadline;
    ssize_t n = tried.n;
    errno = tried.err;
    for (bool first = true;; first = false) {
        if (!first) {
            co_await YakCheckpoint{self};
            n = send(self->sock, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Due due = yak_due(self, deadline);
            if (due == Due::overdue)
                co_return -1;
            if (due == Due::wait) {
                co_await YakWait{self, self->sock, POLLOUT, deadline, kSendWait};
                continue;
            }
            note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
            errno = EAGAIN;
        }
        log_info("Info: %s %d Sent packet length = %d\r\n", __func__, __LINE__,
                 static_cast<int>(n));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            note_failure(YAKV2_ERR_TRANSPORT);
            log_error("Error(%m): send");
            co_return -1;
        }
        if (static_cast<size_t>(n) >= left) {
            yak_state(self)->answer_due = true;
            co_return 0;
        }
        at += n;
        left -= static_cast<size_t>(n);
        deadline = kNoDeadline;
    }
}

// A packet goes in one send as a rule: that one ends here, with no frame;
// a send the socket takes only part of, or none, goes on above.
Task yak_client_send_direct(YakClient *self, const uint8_t *at, unsigned int len)
{
    log_info("Info: %s %d show buffer to be sent, size = %d:\r\n", __func__, __LINE__,
             static_cast<int>(len));
    if (yakv2::kTrace)
        yakv2::hex_dump(at, static_cast<int>(len));
    if (yak_stop_asked(self))
        return yak_stopped(self);
    // MSG_NOSIGNAL: a peer that has gone away is an error, not SIGPIPE.
    const ssize_t n = send(self->sock, at, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    const SendTry tried = {n, n < 0 ? errno : 0};
    if (n < 0 || static_cast<size_t>(n) < len)
        return yak_client_send_direct(self, at, len, tried);
    log_info("Info: %s %d Sent packet length = %d\r\n", __func__, __LINE__, static_cast<int>(n));
    yak_state(self)->answer_due = true;
    return Task::ready(0);
}

// A receive of nothing: it still waits for the stream to be readable.
Task yak_client_recv_direct(YakClient *self, uint8_t *start)
{
    int64_t deadline = kNoDeadline;
    for (;;) {
        co_await YakCheckpoint{self};
        uint8_t probe;
        const ssize_t n = recv(self->sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break; // the receive below reports it
        const Due due = yak_due(self, deadline);
        if (due == Due::overdue)
            co_return -1;
        if (due == Due::timed_out) {
            timed_out(self);
            co_return -1;
        }
        co_await YakWait{self, self->sock, POLLIN, deadline, kRecvWait};
    }
    const ssize_t n = recv(self->sock, start, 0, MSG_DONTWAIT);
    log_recv(n);
    if (n < 0) {
        note_failure(YAKV2_ERR_TRANSPORT);
        log_error("Error(%m): recv");
        co_return -1;
    }
    received(start, 0);
    co_return 0;
}

// The bytes of a receive that were not read ahead. Its one wait serves both
// the wait right after a send (the answer cannot be there yet: no look for
// nothing first) and the one after a look that found nothing, so that the
// frame holds one.
Task yak_client_recv_direct(YakClient *self, uint8_t *start, unsigned int len)
{
    YakClientState *state = yak_state(self);
    size_t total = 0;
    if (take_ahead(self, start, len, total) < 0)
        co_return -1;
    int64_t deadline = kNoDeadline;
    bool wait = total < len && state->answer_due && !state->blocking;
    if (wait && yak_due(self, deadline) == Due::overdue)
        co_return -1;
    for (;;) {
        if (wait)
            co_await YakWait{self, self->sock, POLLIN, deadline, kRecvWait};
        wait = false;
        state->answer_due = false;
        if (total >= len)
            break;
        co_await YakCheckpoint{self};
        const size_t left = len - total;
        // Into the packet buffer, as much as it holds from here: what else
        // has arrived is read ahead in place. Anywhere else, what is due.
        uint8_t *to = start + total;
        const size_t room =
            in_packet(self, to)
                ? static_cast<size_t>(yak_packet_bytes(&self->packet) + YAK_PACKET_SIZE - to)
                : left;
        const ssize_t n = state->blocking ? recv_in_wait(self, to, room, deadline)
                                          : recv(self->sock, to, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Due due = yak_due(self, deadline);
            if (due == Due::overdue)
                co_return -1;
            if (due == Due::wait) {
                wait = true;
                continue;
            }
            log_recv(n);
            timed_out(self);
            co_return -1;
        }
        log_recv(n);
        if (n < 0) {
            note_failure(YAKV2_ERR_TRANSPORT);
            log_error("Error(%m): recv");
            co_return -1;
        }
        // Waiting again would only see the same end of stream.
        if (n == 0) {
            note_failure(YAKV2_ERR_TRANSPORT);
            log_error("Error: Peer closed the connection with %u of %u bytes still due",
                      static_cast<unsigned>(left), len);
            co_return -1;
        }
        if (static_cast<size_t>(n) > left) {
            state->ahead = to + left;
            state->ahead_len = static_cast<uint16_t>(static_cast<size_t>(n) - left);
            total = len;
        } else {
            total += static_cast<size_t>(n);
        }
        deadline = kNoDeadline;
    }
    received(start, len);
    co_return 0;
}

// The receive as the layers above call it. One that the bytes read ahead
// fill whole (the rest of a packet that arrived in one piece) ends here,
// with no frame, no wait and no system call; any other is one of the two
// steps above.
Task yak_client_recv_at_hand(YakClient *self, uint8_t *start, unsigned int len)
{
    YakClientState *state = yak_state(self);
    if (self->sock < 0 && state->ahead_len < len)
        return Task::ready(bad_socket());
    if (len == 0 && state->ahead_len == 0)
        return yak_client_recv_direct(self, start);
    if (state->ahead_len < len)
        return yak_client_recv_direct(self, start, len);
    size_t taken = 0;
    if (take_ahead(self, start, len, taken) < 0)
        return Task::ready(-1);
    state->answer_due = false;
    received(start, len);
    return Task::ready(0);
}

} // namespace steps

int yak_transport_packet_end(YakClient *self)
{
    return keep_ahead(self);
}

int yak_client_connect_direct(YakClient *self)
{
    const BlockingCall blocking(self);
    return yak_run(self, steps::yak_client_connect_direct(self));
}

int yak_client_disconnect_direct(YakClient *self)
{
    if (self->sock >= 0) {
        yak_watch_closing(self);
        close(self->sock);
        self->sock = -1;
    }
    return 0;
}

int yak_client_set_timeout_direct(YakClient *self, int seconds)
{
    self->timeout = seconds;
    return 0;
}

int yak_client_send_direct(YakClient *self, const void *buf, unsigned int len)
{
    const BlockingCall blocking(self);
    return yak_run(self,
                   steps::yak_client_send_direct(self, static_cast<const uint8_t *>(buf), len));
}

int yak_client_recv_direct(YakClient *self, void *buf, unsigned int len)
{
    const BlockingCall blocking(self);
    const int rc =
        yak_run(self, steps::yak_client_recv_at_hand(self, static_cast<uint8_t *>(buf), len));
    // The caller of the slot may write the packet buffer next: what was read
    // ahead into it moves aside.
    return keep_ahead(self) < 0 ? -1 : rc;
}

const YakTransportSteps kYakDirect = {
    yak_client_connect_direct,     yak_client_disconnect_direct,   yak_client_set_timeout_direct,
    yak_client_send_direct,        yak_client_recv_direct,         steps::yak_client_connect_direct,
    steps::yak_client_send_direct, steps::yak_client_recv_at_hand, false,
};

} // namespace yakv2
