/* SPDX-License-Identifier: MIT */
/*
 * The plain non-blocking YAKv1.1 client of the many-conversations
 * benchmark: what an event loop's own client of the protocol holds and does
 * for one conversation, with sockets and crc32 alone. One packet buffer for
 * what goes out and what comes in, as the library has; the association, the
 * token and one-chunk requests (the benchmark's sizes), every packet and
 * transfer checksum computed and checked.
 */
#include "plain.h"
#include "plain_wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

enum { TOKEN_OPCODE = 1 };

enum Phase {
    CONNECTING,
    ASSOCIATING, /* the request sent, its response due */
    TOKEN,       /* the token's request sent, its reply due */
    REQUEST,     /* a request sent, its reply due */
    IDLE,
};

/* Sends pkt[0..len) from where an earlier short send stopped; 1: all gone, 0: wait, -1. */
static int flush(PlainConv *c)
{
    while (c->out_at < c->out_len) {
        const ssize_t n =
            send(c->fd, c->pkt + c->out_at, c->out_len - c->out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c->events = POLLOUT;
            return 0;
        }
        if (n < 0)
            return -1;
        c->out_at += (uint32_t)n;
    }
    c->have = 0;
    c->events = POLLIN;
    return 1;
}

static int send_packet(PlainConv *c, uint32_t len)
{
    c->out_len = len;
    c->out_at = 0;
    return flush(c) < 0 ? -1 : PLAIN_PENDING;
}

static int start_business(PlainConv *c, uint16_t opcode, const uint8_t *req, uint32_t len)
{
    if (len > PLAIN_YAK_MAX_PAYLOAD)
        return -1; /* one chunk: what this client is for */
    c->tid++;
    if (len)
        memcpy(c->pkt + HDR, req, len);
    const uint32_t sum = (uint32_t)crc32(0L, req, len);
    return send_packet(c, plain_yak_business(c->pkt, opcode, PUSH, c->tid, sum, len, 0, len));
}

/* The reply of one chunk in the buffer, checked and copied out: its size or -1. */
static long take_reply(PlainConv *c, uint32_t len, uint8_t *reply, uint32_t cap)
{
    uint8_t *p = c->pkt;
    if (p[2] != BUSINESS || !plain_yak_valid_business(p, len) || get16(p + 22) != c->tid ||
        p[20] != PULL_REPLY)
        return -1;
    const uint32_t total = get32(p + 28);
    const uint32_t n = len - HDR;
    if (total == 0 || total > cap || n != total || get32(p + 32) != 0)
        return -1;
    memcpy(reply, p + HDR, n);
    if ((uint32_t)crc32(0L, reply, n) != get32(p + 24))
        return -1;
    return (long)n;
}

int plain_conv_connect(PlainConv *c, int port)
{
    memset(c, 0, sizeof(*c));
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->fd < 0)
        return -1;
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c->phase = CONNECTING;
    c->events = POLLOUT;
    if (connect(c->fd, (struct sockaddr *)&a, sizeof(a)) == 0 || errno == EINPROGRESS)
        return PLAIN_PENDING;
    close(c->fd);
    c->fd = -1;
    return -1;
}

int plain_conv_request(PlainConv *c, uint16_t opcode, const uint8_t *req, uint32_t len,
                       uint8_t *reply, uint32_t cap)
{
    if (c->phase != IDLE)
        return -1;
    c->phase = REQUEST;
    c->reply = reply;
    c->cap = cap;
    return start_business(c, opcode, req, len);
}

long plain_conv_step(PlainConv *c, short revents)
{
    if (revents & POLLOUT) {
        if (c->phase == CONNECTING) {
            int err = 0;
            socklen_t elen = sizeof(err);
            if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0 || err)
                return -1;
            static const uint8_t request[4] = {1, 1, ASSOC_REQUEST, 0};
            memcpy(c->pkt, request, 4);
            c->phase = ASSOCIATING;
            return send_packet(c, 4);
        }
        const int sent = flush(c);
        return sent < 0 ? -1 : PLAIN_PENDING;
    }
    if (!(revents & (POLLIN | POLLERR | POLLHUP)))
        return PLAIN_PENDING;
    const ssize_t n = recv(c->fd, c->pkt + c->have, PLAIN_YAK_PACKET - c->have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return PLAIN_PENDING;
    if (n <= 0)
        return -1;
    c->have += (uint32_t)n;
    const long len = plain_yak_framed(c->pkt, c->have);
    if (len == 0)
        return PLAIN_PENDING;
    /* A lockstep peer sends nothing past its answer. */
    if (len < 0 || (uint32_t)len != c->have)
        return -1;
    c->have = 0;
    switch (c->phase) {
    case ASSOCIATING: {
        if (len != 4 || c->pkt[2] != ASSOC_RESPONSE || c->pkt[0] != 1 || c->pkt[1] > 1)
            return -1;
        static const uint8_t confirm[4] = {1, 1, ASSOC_RESPONSE, 0};
        if (send(c->fd, confirm, 4, MSG_NOSIGNAL | MSG_DONTWAIT) != 4)
            return -1;
        c->phase = TOKEN;
        c->reply = c->token;
        c->cap = sizeof(c->token);
        return start_business(c, TOKEN_OPCODE, NULL, 0);
    }
    case TOKEN:
    case REQUEST: {
        const int token = c->phase == TOKEN;
        const long got = take_reply(c, (uint32_t)len, c->reply, c->cap);
        c->phase = IDLE;
        if (got < 0)
            return -1;
        return token ? 0 : got;
    }
    default:
        return -1;
    }
}

void plain_conv_close(PlainConv *c)
{
    if (c->fd < 0)
        return;
    static const uint8_t bye[4] = {1, 1, DISASSOC, 0};
    (void)send(c->fd, bye, 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(c->fd);
    c->fd = -1;
}
