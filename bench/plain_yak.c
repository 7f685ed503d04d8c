/* SPDX-License-Identifier: MIT */
/* The plain YAKv1.1 client and peer: sockets and crc32, nothing else. */
#include "plain.h"
#include "plain_wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

enum { TIMEOUT_S = 20 };

/* Swaps the placeholder into bytes 12 to 15 and puts the old bytes back afterwards, so a receiver
   can compare the result with the checksum still in the packet. The packet must be at least 16
   bytes long. */
uint32_t plain_packet_crc(uint8_t *pkt, uint32_t len)
{
    uint8_t saved[4];
    memcpy(saved, pkt + 12, 4);
    const uint32_t ph = PLAIN_PLACEHOLDER;
    pkt[12] = (uint8_t)ph;
    pkt[13] = (uint8_t)(ph >> 8);
    pkt[14] = (uint8_t)(ph >> 16);
    pkt[15] = (uint8_t)(ph >> 24);
    const uint32_t crc = (uint32_t)crc32(0L, pkt, len);
    memcpy(pkt + 12, saved, 4);
    return crc;
}

void plain_seal(uint8_t *pkt, uint32_t len)
{
    put32(pkt + 12, plain_packet_crc(pkt, len));
}

int plain_listen(int tcp, int *port)
{
    const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    /* The port was left zero for bind to choose, so getsockname has to follow it to learn the
       number. */
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 || (tcp && listen(fd, 4) < 0) ||
        getsockname(fd, (struct sockaddr *)&a, &alen) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int plain_connect(int tcp, int port, int timeout_s)
{
    const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    /* Without this a small packet could be held back until earlier data is acknowledged, which
       would show up in the measured times. */
    if (tcp)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const struct timeval limit = {timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* On a datagram socket this sends nothing; it fixes the destination, so send and recv need no
       address and datagrams from other senders are not delivered. */
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_all(int fd, const uint8_t *p, size_t len)
{
    while (len > 0) {
        /* send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
           connection into an error return instead of a SIGPIPE that would end the process. */
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/*
 * Makes rx hold one whole packet at its start and returns its length; *have
 * counts what was read, which may run into the next packet. One receive per
 * packet when the packet is there whole; the client's socket carries its
 * time-out (SO_RCVTIMEO), so the receive is also the wait.
 */
static long read_packet(int fd, uint8_t *rx, uint32_t *have)
{
    for (;;) {
        const long len = plain_yak_framed(rx, *have);
        if (len != 0)
            return len;
        const ssize_t n = recv(fd, rx + *have, PLAIN_YAK_PACKET - *have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        *have += (uint32_t)n;
    }
}

/* Drops the packet just handled and moves any bytes of the next one to the front. The two regions
   may overlap, hence memmove. */
static void consume(uint8_t *rx, uint32_t *have, uint32_t len)
{
    *have -= len;
    if (*have > 0)
        memmove(rx, rx + len, *have);
}

/* Fills a YAKv1.1 business header in wire order; the payload is in place. */
uint32_t plain_yak_business(uint8_t *p, uint16_t opcode, uint8_t flags, uint16_t tid, uint32_t sum,
                            uint32_t total, uint32_t cursor, uint32_t n)
{
    p[0] = 1;
    p[1] = 1;
    p[2] = BUSINESS;
    p[3] = 0;
    put16(p + 4, (uint16_t)(n + 20));
    memset(p + 6, 0, 6);
    p[16] = 0;
    p[17] = 2;
    p[18] = (uint8_t)opcode;
    p[19] = (uint8_t)(opcode >> 8);
    p[20] = flags;
    p[21] = 0;
    put16(p + 22, tid);
    put32(p + 24, sum);
    put32(p + 28, total);
    put32(p + 32, cursor);
    const uint32_t len = HDR + n;
    plain_seal(p, len);
    return len;
}

/* The checks every received business packet must pass. */
int plain_yak_valid_business(uint8_t *p, uint32_t len)
{
    return len >= HDR && p[7] == 0 && get32(p + 12) == plain_packet_crc(p, len) &&
           (p[17] == 1 || p[17] == 2) && p[21] == 0;
}

/* The peer ------------------------------------------------------------ */

/* The first chunk of the reply, or the chunk a pull asked for, into tx. */
static long reply_chunk(uint8_t *tx, const PlainTransfer *t, uint16_t opcode, uint16_t tid,
                        uint32_t at)
{
    if (at >= t->reply_len)
        return -1;
    uint32_t n = t->reply_len - at;
    if (n > PLAIN_YAK_MAX_PAYLOAD)
        n = PLAIN_YAK_MAX_PAYLOAD;
    memcpy(tx + HDR, t->reply + at, n);
    return plain_yak_business(tx, opcode, PULL_REPLY, tid, t->reply_sum, t->reply_len, at, n);
}

static long answer_business(uint8_t *rx, uint32_t len, uint8_t *tx, PlainTransfer *t)
{
    static const uint8_t empty_reply[PLAIN_YAK_EMPTY_REPLY] = "plain peer: 32 bytes of reply.";
    if (!plain_yak_valid_business(rx, len))
        return -1;
    const uint16_t opcode = (uint16_t)(rx[18] | rx[19] << 8);
    const uint16_t tid = get16(rx + 22);
    const uint32_t cursor = get32(rx + 32);
    if (rx[20] == PULL)
        return reply_chunk(tx, t, opcode, tid, cursor);
    if (rx[20] != PUSH)
        return -1;
    const uint32_t n = len - HDR;
    if (cursor == 0) {
        t->total = get32(rx + 28);
        t->sum = get32(rx + 24);
        t->got = 0;
        if (t->total > t->cap) {
            uint8_t *grown = realloc(t->data, t->total);
            if (!grown)
                return -1;
            t->data = grown;
            t->cap = t->total;
        }
    }
    if (cursor != t->got || n > t->total - t->got)
        return -1;
    if (n > 0)
        memcpy(t->data + t->got, rx + HDR, n);
    t->got += n;
    if (t->got < t->total)
        return plain_yak_business(tx, opcode, PUSH_REPLY, tid, 0, 0, t->got, 0);
    if ((uint32_t)crc32(0L, t->data, t->total) != t->sum)
        return -1;
    if (t->total == 0) {
        t->reply = empty_reply;
        t->reply_len = sizeof(empty_reply);
    } else {
        t->reply = t->data;
        t->reply_len = t->total;
    }
    t->reply_sum = (uint32_t)crc32(0L, t->reply, t->reply_len);
    return reply_chunk(tx, t, opcode, tid, 0);
}

long plain_yak_framed(const uint8_t *rx, uint32_t have)
{
    if (have < 4)
        return 0;
    if (rx[2] != BUSINESS)
        return 4;
    if (have < CTRL)
        return 0;
    const uint32_t len = CTRL + get16(rx + 4);
    if (len > PLAIN_YAK_PACKET)
        return -1;
    return have >= len ? (long)len : 0;
}

long plain_yak_answer(uint8_t *rx, uint32_t len, uint8_t *tx, PlainTransfer *t)
{
    switch (rx[2]) {
    case BUSINESS:
        return answer_business(rx, len, tx, t);
    case ASSOC_REQUEST:
        tx[0] = 1;
        tx[1] = 1;
        tx[2] = ASSOC_RESPONSE;
        tx[3] = 0;
        return 4;
    case ASSOC_RESPONSE:
        return 0;
    default: /* a disassociation, or what no peer should see */
        return -1;
    }
}

static void serve(int fd)
{
    static uint8_t rx[PLAIN_YAK_PACKET];
    static uint8_t tx[PLAIN_YAK_PACKET];
    static PlainTransfer t;
    uint32_t have = 0;
    for (;;) {
        const long len = read_packet(fd, rx, &have);
        if (len < 0)
            return;
        const long out = plain_yak_answer(rx, (uint32_t)len, tx, &t);
        if (out < 0 || (out > 0 && send_all(fd, tx, (size_t)out) < 0))
            return;
        consume(rx, &have, (uint32_t)len);
    }
}

void plain_yak_peer(int lfd)
{
    for (;;) {
        const int fd = accept(lfd, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        /* One process a connection, so that the clients of a row stay connected side by side. */
        const pid_t pid = fork();
        if (pid == 0) {
            close(lfd);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            serve(fd);
            /* Leaves without running exit handlers or flushing stdio buffers inherited from the
               parent. */
            _exit(0);
        }
        close(fd);
    }
}

/* The client ---------------------------------------------------------- */

/* Receives the next packet into rx: its length, or -1. */
static long client_recv(PlainYak *c)
{
    return read_packet(c->fd, c->rx, &c->have);
}

/* Sends a pull for `cursor` and receives the reply chunk: its length, or -1. */
static long pull(PlainYak *c, uint16_t opcode, uint32_t cursor)
{
    const uint32_t len = plain_yak_business(c->tx, opcode, PULL, c->tid, 0, 0, cursor, 0);
    if (send_all(c->fd, c->tx, len) < 0)
        return -1;
    return client_recv(c);
}

/* A received packet that answers this transaction with `flags`. */
static int answers(PlainYak *c, long len, uint8_t flags)
{
    return len > 0 && c->rx[2] == BUSINESS && plain_yak_valid_business(c->rx, (uint32_t)len) &&
           get16(c->rx + 22) == c->tid && c->rx[20] == flags;
}

long plain_yak_request(PlainYak *c, uint16_t opcode, const uint8_t *req, uint32_t len,
                       uint8_t *reply, uint32_t cap)
{
    c->tid++;
    const uint32_t sum = (uint32_t)crc32(0L, req, len);
    uint32_t sent = 0;
    long got;
    for (;;) {
        const uint32_t left = len - sent;
        const uint32_t n = left < PLAIN_YAK_MAX_PAYLOAD ? left : PLAIN_YAK_MAX_PAYLOAD;
        if (n > 0)
            memcpy(c->tx + HDR, req + sent, n);
        const uint32_t out = plain_yak_business(c->tx, opcode, PUSH, c->tid, sum, len, sent, n);
        if (send_all(c->fd, c->tx, out) < 0)
            return -1;
        got = client_recv(c);
        if (answers(c, got, PULL_REPLY)) {
            if (sent + n < len)
                return -1;
            break;
        }
        if (!answers(c, got, PUSH_REPLY) || get32(c->rx + 32) != sent + n)
            return -1;
        sent += n;
        consume(c->rx, &c->have, (uint32_t)got);
        if (sent < len)
            continue;
        got = pull(c, opcode, 0);
        if (!answers(c, got, PULL_REPLY))
            return -1;
        break;
    }
    const uint32_t outsize = get32(c->rx + 28);
    const uint32_t outsum = get32(c->rx + 24);
    if (outsize == 0 || outsize > cap)
        return -1;
    uint32_t cursor = 0;
    for (;;) {
        const uint32_t n = (uint32_t)got - HDR;
        if (n == 0 || get32(c->rx + 32) != cursor || n > cap - cursor)
            return -1;
        memcpy(reply + cursor, c->rx + HDR, n);
        cursor += n;
        consume(c->rx, &c->have, (uint32_t)got);
        if (cursor >= outsize)
            break;
        got = pull(c, opcode, cursor);
        if (!answers(c, got, PULL_REPLY))
            return -1;
    }
    if ((uint32_t)crc32(0L, reply, outsize) != outsum)
        return -1;
    return outsize;
}

int plain_yak_connect(PlainYak *c, int port)
{
    c->tid = 0;
    c->have = 0;
    c->fd = plain_connect(1, port, TIMEOUT_S);
    if (c->fd < 0)
        return -1;
    const uint8_t request[4] = {1, 1, ASSOC_REQUEST, 0};
    const uint8_t confirm[4] = {1, 1, ASSOC_RESPONSE, 0};
    if (send_all(c->fd, request, 4) < 0)
        return -1;
    const long len = client_recv(c);
    if (len != 4 || c->rx[2] != ASSOC_RESPONSE || c->rx[0] != 1 || c->rx[1] > 1)
        return -1;
    consume(c->rx, &c->have, 4);
    if (send_all(c->fd, confirm, 4) < 0)
        return -1;
    /* The token is the reply to an empty request with opcode 1; it may not exceed 32 bytes, and
       this transaction has tid 1. */
    return plain_yak_request(c, 1, NULL, 0, c->token, sizeof(c->token)) < 0 ? -1 : 0;
}

void plain_yak_close(PlainYak *c)
{
    const uint8_t bye[4] = {1, 1, DISASSOC, 0};
    (void)send_all(c->fd, bye, 4);
    close(c->fd);
    c->fd = -1;
}
