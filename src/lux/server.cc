// SPDX-License-Identifier: MIT
// The LUX responder: one UDP socket, each request datagram checked, handed
// to the handler and answered from the address it was sent to (IP_PKTINFO
// on the way in and out). Requests answered later keep a small record from
// a free list, up to a limit, so a flood of unanswered requests cannot make
// it allocate without end.
#include "yakv2/lux/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "fd_io.h"
#include "netlink/broadcast_rule.h"
#include "trace.h"
#include "wire.h"

namespace
{

struct Pending {
    LuxResponderRequest req;
    Pending *next;
};

} // namespace

struct LuxResponder {
    int fd;
    int port;
    lux_responder_handler_fn handler;
    void *user;
    int max_pending;
    int pending;
    volatile sig_atomic_t stop;
    Pending *free_list;
    lux_responder_packet_fn hook;
    void *hook_user;
    LUX_PACKET in; // the datagram received
    // The reply being sent, with room for a packet hook's longer datagram.
    union {
        LUX_PACKET pkt;
        uint8_t bytes[2 * LUX_PACKET_SIZE];
    } out;
};

namespace yakv2
{

namespace
{

constexpr int kDatagramsPerStep = 64;

Pending *pending_of(LuxResponderRequest *req)
{
    return reinterpret_cast<Pending *>(reinterpret_cast<uint8_t *>(req) - offsetof(Pending, req));
}

void give_back(LuxResponder *r, Pending *p)
{
    p->req.responder = nullptr; // answered: a second answer is refused
    p->next = r->free_list;
    r->free_list = p;
    r->pending--;
}

Pending *take(LuxResponder *r)
{
    if (r->pending >= r->max_pending)
        return nullptr;
    Pending *p = r->free_list;
    if (p)
        r->free_list = p->next;
    else if (!(p = static_cast<Pending *>(calloc(1, sizeof(Pending)))))
        return nullptr;
    r->pending++;
    return p;
}

const char *text_of(const struct sockaddr_in &at, char *buf, size_t len)
{
    return inet_ntop(AF_INET, &at.sin_addr, buf, static_cast<socklen_t>(len));
}

// Sends the reply in r->out (header in host order, payload in place).
int send_reply(LuxResponder *r, const LuxResponderRequest *req, uint8_t error, uint16_t size)
{
    LUX_HDR &h = r->out.pkt.hdr;
    h = req->hdr;
    h.version = LUX_VERSION;
    h.opcode = req->opcode;
    h.size = size;
    h.error_code = error;
    h.checksum = 0;
    const int len = LUX_HDR_SIZE + size;
    lux_hdr_swap(&h);
    h.checksum = htobe32(lux_packet_checksum(&r->out.pkt, len));
    int verdict = LUX_RESPONDER_PACKET_SEND;
    size_t length = static_cast<size_t>(len);
    if (r->hook) {
        LuxResponderPacket p = {const_cast<LuxResponderRequest *>(req), r->out.bytes,
                                static_cast<uint32_t>(len), sizeof(r->out.bytes)};
        verdict = r->hook(r->hook_user, &p);
        length = p.length < p.room ? p.length : p.room;
        if (verdict == LUX_RESPONDER_PACKET_DROP)
            return 0;
    }

    struct iovec iov = {r->out.bytes, length};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
    struct msghdr msg = {};
    msg.msg_name = const_cast<struct sockaddr_in *>(&req->peer);
    msg.msg_namelen = sizeof(req->peer);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info = {};
    info.ipi_spec_dst = req->local;
    info.ipi_ifindex = req->ifindex;
    memcpy(CMSG_DATA(c), &info, sizeof(info));
    for (int times = verdict == LUX_RESPONDER_PACKET_TWICE ? 2 : 1; times > 0; times--) {
        const ssize_t n = retry_interrupted([&] { return sendmsg(r->fd, &msg, MSG_DONTWAIT); });
        if (n < 0 || static_cast<size_t>(n) != length) {
            char peer[INET_ADDRSTRLEN];
            log_error("Error(%s): LUX reply to %s", n < 0 ? strerror(errno) : "short send",
                      text_of(req->peer, peer, sizeof(peer)));
            return -1;
        }
    }
    return 0;
}

// One datagram of `n` bytes (its real length) from `from`, `info` telling
// where it was sent.
void on_datagram(LuxResponder *r, ssize_t n, const struct sockaddr_in &from,
                 const struct in_pktinfo &info)
{
    char peer[INET_ADDRSTRLEN];
    const char *why = nullptr;
    if (n < LUX_HDR_SIZE) {
        why = "too short";
    } else if (n > LUX_PACKET_SIZE) {
        why = "too long";
    } else {
        const uint32_t crc = lux_packet_checksum(&r->in, static_cast<int>(n));
        lux_hdr_swap(&r->in.hdr);
        if (r->in.hdr.checksum != crc)
            why = "wrong checksum";
        else if (n != LUX_HDR_SIZE + r->in.hdr.size)
            why = "size unlike its header's";
    }
    if (why) {
        log_warning("Warning: LUX request of %d bytes from %s dropped: %s", static_cast<int>(n),
                    text_of(from, peer, sizeof(peer)), why);
        return;
    }
    Pending *p = take(r);
    if (!p) {
        log_warning("Warning: LUX request from %s dropped: %d requests wait for an answer",
                    text_of(from, peer, sizeof(peer)), r->pending);
        return;
    }
    LuxResponderRequest &req = p->req;
    req.responder = r;
    req.hdr = r->in.hdr;
    req.opcode = r->in.hdr.opcode;
    req.size = r->in.hdr.size;
    req.payload = r->in.payload;
    req.peer = from;
    req.local = info.ipi_spec_dst;
    req.ifindex = info.ipi_ifindex;
    r->handler(r->user, &req);
    if (req.responder) // not answered yet
        req.payload = nullptr;
}

int take_datagrams(LuxResponder *r)
{
    for (int i = 0; i < kDatagramsPerStep; i++) {
        struct sockaddr_in from = {};
        struct iovec iov = {&r->in, sizeof(r->in)};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = retry_interrupted([&] { return recvmsg(r->fd, &msg, MSG_TRUNC); });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            log_error("Error(%m): recvmsg");
            return -1;
        }
        struct in_pktinfo info = {};
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                memcpy(&info, CMSG_DATA(c), sizeof(info));
        on_datagram(r, n, from, info);
    }
    return 0;
}

// Several responders may share a broadcast address (a limited or subnet
// broadcast, a multicast group): each of them takes every datagram to it.
// A unicast or the wildcard address is one responder's, so that a second
// one there is refused ("Address already in use") rather than left to take
// the requests meant for the first. Where the kernel cannot be asked, the
// address is not shared.
bool shared_address(const struct sockaddr *at)
{
    BroadcastRuleFailure failure;
    const struct in_addr addr = reinterpret_cast<const struct sockaddr_in *>(at)->sin_addr;
    return addr.s_addr != htonl(INADDR_ANY) && destination_is_broadcast(addr, failure) == 1;
}

int bind_udp(const char *host, const char *port, int *bound)
{
    struct addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        log_error("Error: getaddrinfo: %s", gai_strerror(rc));
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) < 0 ||
        (shared_address(res->ai_addr) &&
         setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) ||
        bind(fd, res->ai_addr, res->ai_addrlen) < 0) {
        const int saved = errno;
        log_error("Error(%m): cannot bind a LUX responder to %s port %s", host, port);
        freeaddrinfo(res);
        if (fd >= 0)
            close(fd);
        errno = saved; // for the caller, who may name it too
        return -1;
    }
    freeaddrinfo(res);
    struct sockaddr_in at = {};
    socklen_t len = sizeof(at);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&at), &len);
    *bound = ntohs(at.sin_port);
    return fd;
}

} // namespace

} // namespace yakv2

extern "C" {

LuxResponder *lux_responder_new(const char *host, const char *port,
                                lux_responder_handler_fn handler, void *user)
{
    if (!handler) {
        log_error("Error: %s: a request handler is needed", __func__);
        return nullptr;
    }
    void *mem = calloc(1, sizeof(LuxResponder));
    if (!mem) {
        log_error("Error: no memory for a LUX responder");
        return nullptr;
    }
    LuxResponder *r = new (mem) LuxResponder();
    r->handler = handler;
    r->user = user;
    r->max_pending = LUX_RESPONDER_DEFAULT_MAX_PENDING;
    r->fd = yakv2::bind_udp(host ? host : "127.0.0.1", port ? port : "20002", &r->port);
    if (r->fd < 0) {
        const int saved = errno;
        free(r);
        errno = saved;
        return nullptr;
    }
    return r;
}

void lux_responder_free(LuxResponder *r)
{
    if (!r)
        return;
    while (r->free_list) {
        Pending *next = r->free_list->next;
        free(r->free_list);
        r->free_list = next;
    }
    close(r->fd);
    free(r);
}

int lux_responder_port(const LuxResponder *r)
{
    return r->port;
}

int lux_responder_set_max_pending(LuxResponder *r, int count)
{
    if (count < 1)
        return -1;
    r->max_pending = count;
    return 0;
}

int lux_responder_pollfd(const LuxResponder *r, struct pollfd *pfd)
{
    pfd->fd = r->fd;
    pfd->events = POLLIN;
    pfd->revents = 0;
    return -1;
}

int lux_responder_step(LuxResponder *r, short revents)
{
    (void)revents;
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    return yakv2::take_datagrams(r);
}

int lux_responder_run(LuxResponder *r)
{
    int rc = 0;
    while (!r->stop && rc == 0) {
        struct pollfd pfd = {r->fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, -1);
        if (ready < 0 && errno != EINTR) {
            log_error("Error(%m): poll");
            rc = -1;
        } else if (ready > 0) {
            rc = lux_responder_step(r, pfd.revents);
        }
    }
    r->stop = 0;
    return rc;
}

void lux_responder_stop(LuxResponder *r)
{
    r->stop = 1;
}

void lux_responder_set_packet_hook(LuxResponder *r, lux_responder_packet_fn hook, void *user)
{
    r->hook = hook;
    r->hook_user = user;
}

int lux_responder_reply(LuxResponderRequest *req, ClientSource *src)
{
    LuxResponder *r = req->responder;
    if (!r) {
        log_error("Error: %s: the request has been answered already", __func__);
        return -1;
    }
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    uint8_t error = 0;
    int size = 0;
    if (client_source_open(src) < 0) {
        log_error("Error: client_source_open");
        error = LUX_RESPONDER_ERROR_REPLY;
    } else {
        size = client_source_getsize(src);
        if (size < 0 || size > LUX_MAX_PAYLOAD) {
            log_error("Error: Payload size > %d is not supported", LUX_MAX_PAYLOAD);
            error = LUX_RESPONDER_ERROR_REPLY;
        } else if (size > 0 && client_source_read(src, r->out.pkt.payload, 0, size) < 0) {
            log_error("Error: client_source_read");
            error = LUX_RESPONDER_ERROR_REPLY;
        }
        if (client_source_close(src) < 0) {
            log_error("Error: client_source_close");
            error = LUX_RESPONDER_ERROR_REPLY;
        }
    }
    if (error)
        size = 0;
    const int rc = yakv2::send_reply(r, req, error, static_cast<uint16_t>(size));
    yakv2::give_back(r, yakv2::pending_of(req));
    return error ? -1 : rc;
}

int lux_responder_reply_buffer(LuxResponderRequest *req, const void *data, uint16_t size)
{
    ClientSourceBuffer src;
    client_source_buffer_init(&src, data, size);
    return lux_responder_reply(req, &src.base);
}

int lux_responder_reply_error(LuxResponderRequest *req, uint8_t code)
{
    LuxResponder *r = req->responder;
    if (!r || code == 0) {
        log_error("Error: %s: the request has been answered already, or code 0", __func__);
        return -1;
    }
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    const int rc = yakv2::send_reply(r, req, code, 0);
    yakv2::give_back(r, yakv2::pending_of(req));
    return rc;
}

} // extern "C"
