// The direct transport: a plain TCP connection to the peer.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport.h"
#include "usock.h"
#include "yakv2/log.h"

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

} // namespace

int yak_client_connect_direct(YakClient *self)
{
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
    print_buffer(buf, static_cast<int>(len));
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
    uint8_t *start = static_cast<uint8_t *>(buf);
    uint8_t *at = start;
    size_t left = len;
    size_t total = 0;
    for (;;) {
        if (wait_readable_resuming(self) < 0)
            return -1;
        const ssize_t n = recv(self->sock, at, left, 0);
        log_info("Info: %s %d show packet has been received, len = %d \r\n", __func__, __LINE__,
                 static_cast<int>(n));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log_error("Error(%s): recv", strerror(errno));
            return -1;
        }
        if (static_cast<size_t>(n) >= left) {
            total += static_cast<size_t>(n);
            log_info("Info: %s %d show packet has been received, totalLen = %d:\r\n", __func__,
                     __LINE__, static_cast<int>(total));
            print_buffer(start, static_cast<int>(total));
            return 0;
        }
        // Waiting again would only see the same end of stream.
        if (n == 0) {
            log_error("Error: Peer closed the connection with %u of %u bytes still due",
                      static_cast<unsigned>(left), len);
            return -1;
        }
        total += static_cast<size_t>(n);
        at += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace yakv2
