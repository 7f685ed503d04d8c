// SPDX-License-Identifier: MIT
// The YAK server: the listening socket, one epoll set for it and every
// association (the one descriptor a caller's loop watches), the time-outs
// of silent clients, and the limits. The protocol of each association is
// server_assoc.cc's.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <new>

#include "server_internal.h"
#include "trace.h"
#include "transport.h"

namespace yakv2
{

namespace
{

constexpr int kEventsPerStep = 64;
constexpr int kAcceptsPerStep = 64;

int listen_on(const char *host, const char *port, int *bound_port)
{
    struct addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        log_error("Error: getaddrinfo: %s", gai_strerror(rc));
        return -1;
    }
    const int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("Error(%m): socket");
        freeaddrinfo(res);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, res->ai_addr, res->ai_addrlen) < 0 || listen(fd, SOMAXCONN) < 0) {
        log_error("Error(%m): cannot listen on %s port %s", host, port);
        freeaddrinfo(res);
        close(fd);
        return -1;
    }
    freeaddrinfo(res);
    struct sockaddr_storage at;
    socklen_t len = sizeof(at);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&at), &len);
    *bound_port = at.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&at)->sin6_port)
                      : ntohs(reinterpret_cast<struct sockaddr_in *>(&at)->sin_port);
    return fd;
}

void watch_listener(YakServer *s, bool on)
{
    if (s->listening == on)
        return;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(s->epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s->listen_fd, &ev);
    s->listening = on;
}

// A client over the limit is told so with a disassociation, the one
// control packet a client takes as an answer it did not want, and closed.
void refuse(YakServer *s, int fd)
{
    static const uint8_t kRefusal[YAK_CTRL_PACKET_SIZE] = {1, YAK_VERSION_1_1, YAK_CODE_DISASSOC,
                                                           0};
    log_warning("Warning: %d associations already: a new one is refused", s->assocs);
    const ssize_t sent = send(fd, kRefusal, sizeof(kRefusal), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    shutdown(fd, SHUT_WR);
    close(fd);
}

void accept_some(YakServer *s)
{
    for (int i = 0; i < kAcceptsPerStep; i++) {
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        const int fd = accept4(s->listen_fd, reinterpret_cast<struct sockaddr *>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Listening again once an association has closed.
                log_error("Error(%m): accept");
                watch_listener(s, false);
            }
            return; // EAGAIN, or a connection that went away meanwhile
        }
        if (s->assocs >= s->max_assocs) {
            refuse(s, fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        YakServerAssoc *a =
            assoc_new(s, fd, reinterpret_cast<struct sockaddr *>(&peer), len, ++s->next_id);
        if (!a) {
            close(fd);
            continue;
        }
        s->assocs++;
    }
}

void expire(YakServer *s)
{
    const int64_t now = yak_now_ms();
    while (s->oldest && s->oldest->deadline <= now) {
        YakServerAssoc *a = s->oldest;
        log_warning("Warning: association %u silent for %d seconds: closed", a->req.association,
                    s->timeout);
        server_close_assoc(a);
    }
}

void dispatch(YakServer *s, const struct epoll_event *events, int n)
{
    for (int i = 0; i < n; i++) {
        YakServerAssoc *a = static_cast<YakServerAssoc *>(events[i].data.ptr);
        if (!a) {
            accept_some(s);
            continue;
        }
        if (a->fd < 0)
            continue; // closed by an earlier event of this batch
        const uint32_t ev = events[i].events;
        if (a->hangup_only) {
            log_info("Info: association %u: the client left before its answer", a->req.association);
            server_close_assoc(a);
            continue;
        }
        if ((ev & EPOLLOUT) && a->want_out)
            assoc_writable(a);
        if (a->fd >= 0 && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            assoc_readable(a);
    }
}

int serve(YakServer *s, int wait_ms)
{
    struct epoll_event events[kEventsPerStep];
    const int n = epoll_wait(s->epoll_fd, events, kEventsPerStep, wait_ms);
    if (n < 0 && errno != EINTR) {
        log_error("Error(%m): epoll_wait");
        return -1;
    }
    s->in_step++;
    if (n > 0)
        dispatch(s, events, n);
    expire(s);
    server_release_held(s);
    server_read_ahead(s);
    s->in_step--;
    server_reap(s);
    return 0;
}

int next_wait_ms(const YakServer *s)
{
    if (server_ahead_due(s))
        return 0;
    int64_t left = server_held_due(s);
    if (s->oldest) {
        const int64_t timeout = s->oldest->deadline - yak_now_ms();
        left = left < 0 || timeout < left ? timeout : left;
    }
    if (left < 0)
        return s->held || s->oldest ? 0 : -1;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

} // namespace

// A free buffer's first bytes hold the next free one.
PacketPool::~PacketPool()
{
    while (free_) {
        void *next;
        memcpy(&next, free_, sizeof(next));
        free(free_);
        free_ = next;
    }
}

YAK_PACKET *PacketPool::take()
{
    void *p = free_;
    if (p)
        memcpy(&free_, p, sizeof(free_));
    else if (!(p = malloc(sizeof(YAK_PACKET))))
        log_error("Error: no memory for a packet buffer");
    return static_cast<YAK_PACKET *>(p);
}

void PacketPool::give(YAK_PACKET *pkt)
{
    memcpy(pkt, &free_, sizeof(free_));
    free_ = pkt;
}

void server_watch(YakServerAssoc *a, bool out)
{
    if (a->fd < 0 || (a->watching && !a->hangup_only && a->want_out == out))
        return;
    a->hangup_only = false;
    struct epoll_event ev = {};
    ev.events = out ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = a;
    epoll_ctl(a->server->epoll_fd, a->watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, a->fd, &ev);
    a->watching = true;
    a->want_out = out;
}

// While the handler has the request, only the client's leaving is news.
void server_watch_hangup(YakServerAssoc *a)
{
    if (a->fd < 0)
        return;
    struct epoll_event ev = {};
    ev.events = EPOLLRDHUP;
    ev.data.ptr = a;
    epoll_ctl(a->server->epoll_fd, a->watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, a->fd, &ev);
    a->watching = true;
    a->want_out = false;
    a->hangup_only = true;
}

void server_unwatch(YakServerAssoc *a)
{
    if (a->fd < 0 || !a->watching)
        return;
    struct epoll_event ev = {};
    epoll_ctl(a->server->epoll_fd, EPOLL_CTL_DEL, a->fd, &ev);
    a->watching = false;
    a->want_out = false;
}

void server_disarm(YakServerAssoc *a)
{
    if (!a->armed)
        return;
    YakServer *s = a->server;
    (a->older ? a->older->newer : s->oldest) = a->newer;
    (a->newer ? a->newer->older : s->newest) = a->older;
    a->older = a->newer = nullptr;
    a->armed = false;
}

// Progress, or a new wait for the client: its deadline starts again.
void server_arm(YakServerAssoc *a)
{
    YakServer *s = a->server;
    server_disarm(a);
    if (s->timeout <= 0 || a->fd < 0)
        return;
    a->deadline = yak_now_ms() + static_cast<int64_t>(s->timeout) * 1000;
    a->older = s->newest;
    (s->newest ? s->newest->newer : s->oldest) = a;
    s->newest = a;
    a->armed = true;
}

void server_close_assoc(YakServerAssoc *a)
{
    if (a->fd < 0)
        return;
    YakServer *s = a->server;
    server_disarm(a);
    server_unhold(a);
    server_unwatch(a);
    (a->prev_open ? a->prev_open->next_open : s->open) = a->next_open;
    if (a->next_open)
        a->next_open->prev_open = a->prev_open;
    a->prev_open = a->next_open = nullptr;
    close(a->fd);
    a->fd = -1;
    s->assocs--;
    watch_listener(s, true);
    log_info("Info: association %u closed", a->req.association);
    // A request with the handler keeps the record until it is answered.
    if (a->rq != RequestPhase::handler)
        assoc_drop_request(a);
    a->pkt_need = 0;
    a->out = nullptr;
    a->req.payload = nullptr;
    assoc_release_packet(a);
    assoc_drop_ahead(a);
    a->next_closed = s->closed;
    s->closed = a;
}

// The records of associations closed meanwhile, once nothing of this step
// can reach them; one whose request is still with the handler stays until
// it is answered, one still on the ready list until the step that takes it
// off.
void server_reap(YakServer *s)
{
    if (s->in_step)
        return;
    YakServerAssoc **at = &s->closed;
    while (*at) {
        YakServerAssoc *a = *at;
        if (a->rq == RequestPhase::handler || a->in_ready) {
            at = &a->next_closed;
            continue;
        }
        *at = a->next_closed;
        free(a);
    }
}

} // namespace yakv2

using yakv2::YakServerAssoc;

extern "C" {

YakServer *yak_server_new(const char *host, const char *port, const YakServerHandlers *handlers,
                          void *user)
{
    if (!handlers || !handlers->request) {
        log_error("Error: %s: a request handler is needed", __func__);
        return nullptr;
    }
    void *mem = calloc(1, sizeof(YakServer));
    if (!mem) {
        log_error("Error: no memory for a YAK server");
        return nullptr;
    }
    YakServer *s = new (mem) YakServer();
    s->handlers = *handlers;
    s->user = user;
    s->max_request = YAK_SERVER_DEFAULT_MAX_REQUEST;
    s->max_assocs = YAK_SERVER_DEFAULT_MAX_ASSOCIATIONS;
    s->timeout = YAK_SERVER_DEFAULT_TIMEOUT;
    s->epoll_fd = -1;
    s->listen_fd = yakv2::listen_on(host ? host : "127.0.0.1", port ? port : "20002", &s->port);
    if (s->listen_fd >= 0)
        s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (s->listen_fd < 0 || s->epoll_fd < 0) {
        if (s->listen_fd >= 0)
            log_error("Error(%m): epoll_create1");
        yak_server_free(s);
        return nullptr;
    }
    yakv2::watch_listener(s, true);
    log_info("Info: YAK server listening on port %d", s->port);
    return s;
}

void yak_server_free(YakServer *s)
{
    if (!s)
        return;
    if (s->in_step) {
        // Its records are in use below this call: kept, not freed.
        log_error("Error: %s: called from a handler", __func__);
        return;
    }
    s->in_step++;
    for (YakServerAssoc *a = s->open; a; a = s->open)
        yakv2::server_close_assoc(a);
    s->in_step--;
    // Requests still with the handler are over now.
    for (YakServerAssoc *a = s->closed; a;) {
        YakServerAssoc *next = a->next_closed;
        if (a->rq == yakv2::RequestPhase::handler) {
            a->rq = yakv2::RequestPhase::none;
            yakv2::assoc_request_over(a, -1);
        }
        free(a);
        a = next;
    }
    s->closed = nullptr;
    if (s->listen_fd >= 0)
        close(s->listen_fd);
    if (s->epoll_fd >= 0)
        close(s->epoll_fd);
    s->~YakServer();
    free(s);
}

int yak_server_port(const YakServer *s)
{
    return s->port;
}

int yak_server_set_max_request(YakServer *s, uint32_t bytes)
{
    s->max_request = bytes;
    return 0;
}

int yak_server_set_max_associations(YakServer *s, int count)
{
    if (count < 1)
        return -1;
    s->max_assocs = count;
    return 0;
}

int yak_server_set_timeout(YakServer *s, int seconds)
{
    if (seconds < 0)
        return -1;
    const int64_t shift = static_cast<int64_t>(seconds - s->timeout) * 1000;
    const bool was_off = s->timeout == 0;
    s->timeout = seconds;
    // Every deadline moves by the same amount, so the list stays in order.
    for (YakServerAssoc *a = s->oldest; a;) {
        YakServerAssoc *next = a->newer;
        if (seconds == 0)
            yakv2::server_disarm(a);
        else
            a->deadline += shift;
        a = next;
    }
    if (was_off && seconds > 0) {
        for (YakServerAssoc *a = s->open; a; a = a->next_open)
            if (a->rq != yakv2::RequestPhase::handler)
                yakv2::server_arm(a);
    }
    return 0;
}

int yak_server_associations(const YakServer *s)
{
    return s->assocs;
}

int yak_server_pollfd(const YakServer *s, struct pollfd *pfd)
{
    pfd->fd = s->epoll_fd;
    pfd->events = POLLIN;
    pfd->revents = 0;
    return yakv2::next_wait_ms(s);
}

int yak_server_step(YakServer *s, short revents)
{
    (void)revents; // the epoll set says what is ready
    if (s->in_step) {
        log_error("Error: %s: called from a handler", __func__);
        return -1;
    }
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    return yakv2::serve(s, 0);
}

int yak_server_run(YakServer *s)
{
    if (s->in_step) {
        log_error("Error: %s: called from a handler", __func__);
        return -1;
    }
    int rc = 0;
    while (!s->stop && rc == 0) {
        const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
        rc = yakv2::serve(s, yakv2::next_wait_ms(s));
    }
    s->stop = 0;
    return rc;
}

void yak_server_stop(YakServer *s)
{
    s->stop = 1;
}

} // extern "C"
