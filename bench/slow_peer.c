/* SPDX-License-Identifier: MIT */
/*
 * The peer of the many-conversations benchmark: every connection on one
 * epoll loop, each answer sent `delay_ms` after the packet it answers
 * arrived, so that thousands of conversations wait on it at once without a
 * thread or process each. The answers are the plain peer's.
 */
#define _GNU_SOURCE /* accept4 */
#include "plain.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef struct SlowConn {
    int fd;
    uint32_t have;
    uint32_t out; /* answer bytes in tx, due at `due` */
    int64_t due;
    PlainTransfer t;
    uint8_t rx[PLAIN_YAK_PACKET];
    uint8_t tx[PLAIN_YAK_PACKET];
} SlowConn;

/* The answers due, in the order they fell due: every delay is the same. */
typedef struct Queue {
    SlowConn **at;
    size_t cap, head, len;
} Queue;

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void push(Queue *q, SlowConn *c)
{
    if (q->len == q->cap) {
        const size_t cap = q->cap ? q->cap * 2 : 1024;
        SlowConn **grown = malloc(cap * sizeof(*grown));
        if (!grown)
            abort();
        for (size_t i = 0; i < q->len; i++)
            grown[i] = q->at[(q->head + i) % q->cap];
        free(q->at);
        q->at = grown;
        q->cap = cap;
        q->head = 0;
    }
    q->at[(q->head + q->len++) % q->cap] = c;
}

static void hang_up(int ep, SlowConn *c)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    c->fd = -1; /* freed by its queued answer, or left to the process's end */
}

static void readable(int ep, Queue *q, SlowConn *c, int delay_ms)
{
    const ssize_t n = recv(c->fd, c->rx + c->have, PLAIN_YAK_PACKET - c->have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        hang_up(ep, c);
        return;
    }
    c->have += (uint32_t)n;
    for (;;) {
        const long len = plain_yak_framed(c->rx, c->have);
        if (len == 0)
            return;
        /* A conversation sends its next packet only after the answer: one answer at a time. */
        const long out =
            len < 0 || c->out ? -1 : plain_yak_answer(c->rx, (uint32_t)len, c->tx, &c->t);
        if (out < 0) {
            hang_up(ep, c);
            return;
        }
        c->have -= (uint32_t)len;
        memmove(c->rx, c->rx + len, c->have);
        if (out > 0) {
            c->out = (uint32_t)out;
            c->due = now_ms() + delay_ms;
            push(q, c);
        }
    }
}

static void answer(SlowConn *c)
{
    const uint32_t len = c->out;
    c->out = 0;
    if (c->fd < 0) {
        free(c->t.data);
        free(c);
        return;
    }
    /* Answers are small and the socket's buffer empty: the send does not wait. */
    uint32_t at = 0;
    while (at < len) {
        const ssize_t n = send(c->fd, c->tx + at, len - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += (uint32_t)n;
    }
}

void plain_yak_slow_peer(int lfd, int delay_ms)
{
    /* Accepted until none is waiting: the listener must not block. */
    if (fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK) < 0)
        return;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) < 0)
        return;
    Queue q = {0};
    struct epoll_event got[256];
    for (;;) {
        int wait = -1;
        if (q.len) {
            const int64_t left = q.at[q.head]->due - now_ms();
            wait = left > 0 ? (int)left : 0;
        }
        const int n = epoll_wait(ep, got, 256, wait);
        for (int i = 0; i < n; i++) {
            SlowConn *c = got[i].data.ptr;
            if (c) {
                if (c->fd >= 0)
                    readable(ep, &q, c, delay_ms);
                continue;
            }
            for (;;) {
                const int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                SlowConn *nc = calloc(1, sizeof(*nc));
                if (!nc)
                    abort();
                nc->fd = fd;
                struct epoll_event cev = {.events = EPOLLIN, .data.ptr = nc};
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
            }
        }
        const int64_t t = now_ms();
        while (q.len && q.at[q.head]->due <= t) {
            SlowConn *c = q.at[q.head];
            q.head = (q.head + 1) % q.cap;
            q.len--;
            answer(c);
        }
    }
}
