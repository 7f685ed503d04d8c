// The direct transport: a plain TCP connection to the peer.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <time.h>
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

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One wait for data, with the full time-out. poll() rather than select(), so
// that descriptors of 1024 and above work. A signal (SIGUSR1 and SIGUSR2 are
// the logging switches, installed without SA_RESTART) resumes the wait for
// what is left of the same time-out: a request is a conversation of many
// packets, and failing it halfway would break it for an operator who only
// toggled the verbosity. (A LUX reception, one datagram, fails instead.)
int wait_readable_resuming(YakClient *self)
{
    if (self->sock < 0) {
        errno = EBADF;
        log_error("Error(%s): select", strerror(errno));
        return -1;
    }
    const int limit = yak_timeout_ms(self->timeout);
    const int64_t deadline = now_ms() + limit;
    int left = limit;
    for (;;) {
        struct pollfd pfd = {self->sock, POLLIN, 0};
        const int rc = poll(&pfd, 1, left);
        if (rc > 0)
            return 0;
        if (rc < 0 && errno != EINTR) {
            log_error("Error(%s): select", strerror(errno));
            return -1;
        }
        const int64_t remaining = deadline - now_ms();
        if (rc == 0 || remaining <= 0) {
            log_error("Error: Receiving YAK packet exceeded timeout");
            self->timedout = 1;
            return -1;
        }
        left = remaining < limit ? static_cast<int>(remaining) : limit;
    }
}

// Receives up to `room` bytes, waiting at most the time-out for the first
// of them. The socket's own receive time-out (SO_RCVTIMEO, set when it
// changes) does the waiting, so a receive is one system call; a signal
// resumes the wait for what is left of the same time-out. Returns the count
// received, or -1 after logging why.
ssize_t recv_waiting(YakClient *self, uint8_t *at, size_t room)
{
    if (self->sock < 0) {
        errno = EBADF;
        log_error("Error(%s): select", strerror(errno));
        return -1;
    }
    YakClientState *state = yak_state(self);
    const int limit = yak_timeout_ms(self->timeout);
    const int64_t deadline = limit > 0 ? now_ms() + limit : 0;
    int want = limit;
    for (;;) {
        if (want > 0 && state->rcvtimeo_ms != want) {
            const struct timeval tv = {want / 1000, (want % 1000) * 1000};
            if (setsockopt(self->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
                log_error("Error(%s): setsockopt", strerror(errno));
                return -1;
            }
            state->rcvtimeo_ms = want;
        }
        // No time-out: only what is there already.
        const ssize_t n = recv(self->sock, at, room, want > 0 ? 0 : MSG_DONTWAIT);
        log_info("Info: %s %d show packet has been received, len = %d \r\n",
                 "yak_client_recv_direct", __LINE__, static_cast<int>(n));
        if (n >= 0)
            return n;
        const int64_t remaining = deadline - now_ms();
        if (errno == EAGAIN || errno == EWOULDBLOCK || (errno == EINTR && remaining <= 0)) {
            log_error("Error: Receiving YAK packet exceeded timeout");
            self->timedout = 1;
            return -1;
        }
        if (errno != EINTR) {
            log_error("Error(%s): recv", strerror(errno));
            return -1;
        }
        want = static_cast<int>(remaining);
    }
}

// A receive into the first bytes of the packet may read on up to the
// smallest YAKv1.1 business packet: most replies then take one system call.
// Anywhere else exactly what is due is read.
size_t read_room(YakClient *self, const uint8_t *at, size_t left)
{
    const auto pkt = reinterpret_cast<uintptr_t>(yak_packet_bytes(&self->packet));
    const auto here = reinterpret_cast<uintptr_t>(at);
    constexpr size_t kAheadEnd = YAK_PAYLOAD_OFFSET_V11;
    if (left == 0 || here < pkt || here >= pkt + kAheadEnd)
        return left;
    const size_t to_end = pkt + kAheadEnd - here;
    return left > to_end ? left : to_end;
}

void keep_ahead(YakClientState *state, const uint8_t *extra, size_t n)
{
    memcpy(state->ahead, extra, n);
    state->ahead_len = static_cast<uint8_t>(n);
}

size_t take_ahead(YakClientState *state, uint8_t *to, size_t len)
{
    const size_t n = len < state->ahead_len ? len : state->ahead_len;
    memcpy(to, state->ahead, n);
    state->ahead_len = static_cast<uint8_t>(state->ahead_len - n);
    memmove(state->ahead, state->ahead + n, state->ahead_len);
    return n;
}

int received(const uint8_t *start, size_t total)
{
    log_info("Info: %s %d show packet has been received, totalLen = %d:\r\n",
             "yak_client_recv_direct", __LINE__, static_cast<int>(total));
    if (yakv2::kTrace)
        yakv2::hex_dump(start, static_cast<int>(total));
    return 0;
}

} // namespace

int yak_client_connect_direct(YakClient *self)
{
    YakClientState *state = yak_state(self);
    state->ahead_len = 0; // a new stream, a new socket
    state->rcvtimeo_ms = 0;
    self->sock = usock(USOCK_TCP | USOCK_NUMERIC, self->host, self->port);
    if (self->sock < 0) {
        log_error("Error(%s): usock", strerror(errno));
        return -1;
    }
    // Packets are written whole; without this, a small packet sent right
    // after another (the association confirmation, then the token request)
    // waits for the peer's delayed acknowledgement.
    const int one = 1;
    (void)setsockopt(self->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return 0;
}

int yak_client_disconnect_direct(YakClient *self)
{
    if (self->sock >= 0) {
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
    log_info("Info: %s %d show buffer to be sent, size = %d:\r\n", __func__, __LINE__,
             static_cast<int>(len));
    if (yakv2::kTrace)
        yakv2::hex_dump(buf, static_cast<int>(len));
    const uint8_t *at = static_cast<const uint8_t *>(buf);
    size_t left = len;
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone away is an error, not SIGPIPE.
        const ssize_t n = send(self->sock, at, left, MSG_NOSIGNAL);
        log_info("Info: %s %d Sent packet length = %d\r\n", __func__, __LINE__,
                 static_cast<int>(n));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log_error("Error(%s): send", strerror(errno));
            return -1;
        }
        if (static_cast<size_t>(n) >= left)
            return 0;
        at += n;
        left -= static_cast<size_t>(n);
    }
}

int yak_client_recv_direct(YakClient *self, void *buf, unsigned int len)
{
    YakClientState *state = yak_state(self);
    uint8_t *start = static_cast<uint8_t *>(buf);
    if (len == 0 && state->ahead_len == 0) {
        // Nothing due: the receive still waits for the stream to be readable.
        if (wait_readable_resuming(self) < 0)
            return -1;
        const ssize_t n = recv(self->sock, start, 0, 0);
        log_info("Info: %s %d show packet has been received, len = %d \r\n", __func__, __LINE__,
                 static_cast<int>(n));
        if (n < 0) {
            log_error("Error(%s): recv", strerror(errno));
            return -1;
        }
        return received(start, 0);
    }
    // Bytes read ahead need no wait.
    size_t total = take_ahead(state, start, len);
    while (total < len) {
        uint8_t *at = start + total;
        const size_t left = len - total;
        const ssize_t n = recv_waiting(self, at, read_room(self, at, left));
        if (n < 0)
            return -1;
        if (static_cast<size_t>(n) >= left) {
            keep_ahead(state, at + left, static_cast<size_t>(n) - left);
            break;
        }
        // Waiting again would only see the same end of stream.
        if (n == 0) {
            log_error("Error: Peer closed the connection with %u of %u bytes still due",
                      static_cast<unsigned>(left), len);
            return -1;
        }
        total += static_cast<size_t>(n);
    }
    return received(start, len);
}

} // namespace yakv2
