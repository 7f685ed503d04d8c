/* SPDX-License-Identifier: MIT */
/*
 * What every event-loop adapter shares: a YAK client's operations, or a
 * LUX client's receive, driven by one watcher and one timer of the loop,
 * with a completion callback per operation.
 *
 *   Yakv2Loop *l = yakv2_libevent_attach(client, base);   // or glib, libuv, sd-event
 *   yakv2_loop_connect(l, on_connected, arg);
 *   ...in on_connected: yakv2_loop_request(l, opcode, &src.base, &snk.base, on_reply, arg);
 *   yakv2_loop_detach(l);                                 // before yak_client_free()
 *
 * Each operation call starts the operation and returns 0; its result (what
 * the blocking call would return: 0, a reply size, -1 after its log lines)
 * comes to `done` from the loop, never from inside the call, even when the
 * operation ended at once. One operation at a time: a call while one is in
 * progress returns -1 (EBUSY) and changes nothing.
 *
 * The watcher follows the client through yak_client_set_watch(): it is
 * made for the descriptor the client waits on, changed only when the
 * descriptor or its events change, and dropped before the client closes
 * it. Between operations it stays registered while the transport is open
 * (so a loop that runs until nothing is pending goes on while a client is
 * connected); if the descriptor wakes it then (the peer closed, say), it
 * is asked for nothing until the next operation. The timer is set to
 * yak_client_pollfd()'s deadline after every step. A LUX attachment
 * watches its socket only while a receive waits.
 *
 * Detaching removes the hook, the watcher and the timer. An operation in
 * progress is abandoned as yak_client_disconnect() abandons it, and its
 * callback is not called. The client may be freed right after, and
 * detaching from a callback is allowed (the callback must then not touch
 * the Yakv2Loop again).
 *
 * Everything here is static inline: an adapter is compiled into its caller,
 * and the library itself needs none of the loops.
 */
#ifndef YAKV2_ADAPTERS_LOOP_H
#define YAKV2_ADAPTERS_LOOP_H

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>

#include <yakv2/log.h>
#include <yakv2/lux/client.h>
#include <yakv2/yak/client.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Yakv2Loop Yakv2Loop;

/* The result of one operation; `arg` is what the operation call was given. */
typedef void (*Yakv2LoopDone)(Yakv2Loop *loop, int result, void *arg);

/*
 * What an adapter gives the core for its loop. `impl` is the adapter's own
 * record.
 *   watch    watch fd for events (POLLIN and/or POLLOUT); events 0: keep
 *            the watcher but wake for nothing; fd -1: drop the watcher of
 *            the descriptor watched so far (it is about to be closed).
 *            A new fd replaces the watcher of the old one.
 *   timer    wake once after `ms` milliseconds (0: at the loop's next
 *            turn); -1: not at all.
 *   release  drop the watcher and the timer and free `impl`; the core is
 *            freed after it.
 * The adapter calls yakv2_loop_ready() when the watcher fires and
 * yakv2_loop_timeout() when the timer does.
 */
typedef struct Yakv2LoopOps {
    void (*watch)(void *impl, int fd, short events);
    void (*timer)(void *impl, int ms);
    void (*release)(void *impl);
} Yakv2LoopOps;

struct Yakv2Loop {
    YakClient *yak; /* the client, one of the two */
    LuxClient *lux;
    const Yakv2LoopOps *ops;
    void *impl;
    int fd;       /* what the loop watches, -1 for nothing */
    short armed;  /* the events it watches it for */
    short wanted; /* the events the client waits for */
    int busy;     /* an operation is in progress */
    int due;      /* its result waits for the timer to be handed over */
    int result;
    int in_call; /* inside one of the core's calls: detach is put off */
    int detached;
    Yakv2LoopDone done;
    void *arg;
    uint16_t opcode; /* the LUX receive in progress */
    ClientSink *snk;
};

/* Hands the descriptor to the loop only when it changes. */
static inline void yakv2_loop_on_watch(void *ctx, int fd, short events)
{
    Yakv2Loop *l = (Yakv2Loop *)ctx;
    l->wanted = events;
    if (fd != l->fd) {
        if (l->fd >= 0)
            l->ops->watch(l->impl, -1, 0);
        l->fd = fd;
        l->armed = 0;
    }
    /* Nothing wanted: left as it is until it wakes for nothing. */
    if (fd >= 0 && events != 0 && events != l->armed) {
        l->ops->watch(l->impl, fd, events);
        l->armed = events;
    }
}

/* Made by an adapter's attach call; NULL when out of memory. */
static inline Yakv2Loop *yakv2_loop_new(YakClient *yak, LuxClient *lux, const Yakv2LoopOps *ops,
                                        void *impl)
{
    Yakv2Loop *l = (Yakv2Loop *)calloc(1, sizeof(*l));
    if (!l)
        return NULL;
    l->yak = yak;
    l->lux = lux;
    l->ops = ops;
    l->impl = impl;
    l->fd = -1;
    if (yak)
        yak_client_set_watch(yak, yakv2_loop_on_watch, l);
    return l;
}

/*
 * The end of an adapter's attach call: the core for `impl`, stored in
 * `*slot` and returned; out of memory, `impl` released (ops->release) and
 * NULL.
 */
static inline Yakv2Loop *yakv2_loop_bind(YakClient *yak, LuxClient *lux, const Yakv2LoopOps *ops,
                                         void *impl, Yakv2Loop **slot)
{
    Yakv2Loop *l = yakv2_loop_new(yak, lux, ops, impl);
    if (!l) {
        ops->release(impl);
        return NULL;
    }
    *slot = l;
    return l;
}

/*
 * A loop's own event bits and poll(2)'s, either way: `in`, `out`, `err` and
 * `hup` are the loop's bits for POLLIN, POLLOUT, POLLERR and POLLHUP (0
 * where it has none).
 */
static inline unsigned yakv2_loop_bits(short events, unsigned in, unsigned out)
{
    return ((events & POLLIN) ? in : 0u) | ((events & POLLOUT) ? out : 0u);
}
static inline short yakv2_loop_revents(unsigned bits, unsigned in, unsigned out, unsigned err,
                                       unsigned hup)
{
    short revents = 0;
    if (bits & in)
        revents |= POLLIN;
    if (bits & out)
        revents |= POLLOUT;
    if (bits & err)
        revents |= POLLERR;
    if (bits & hup)
        revents |= POLLHUP;
    return revents;
}

/* Lets go of the client at once: its hook, its watcher, its operation. */
static inline void yakv2_loop_let_go(Yakv2Loop *l)
{
    if (l->yak)
        yak_client_set_watch(l->yak, NULL, NULL);
    if (l->fd >= 0)
        l->ops->watch(l->impl, -1, 0);
    l->fd = -1;
    if (l->yak && l->busy && !l->due)
        yak_client_disconnect(l->yak); /* abandoned: closed where it stands */
    l->ops->timer(l->impl, -1);
    l->yak = NULL;
    l->lux = NULL;
    l->busy = 0;
    l->due = 0;
}

static inline void yakv2_loop_free(Yakv2Loop *l)
{
    l->ops->release(l->impl);
    free(l);
}

/* The client may be freed right after, even from inside a callback. */
static inline void yakv2_loop_detach(Yakv2Loop *l)
{
    if (!l || l->detached)
        return;
    yakv2_loop_let_go(l);
    l->detached = 1;
    /* From a callback, the loop's own records go when the call that ran it ends. */
    if (!l->in_call)
        yakv2_loop_free(l);
}

/* The end of an operation, or the deadline of the wait that goes on. */
static inline void yakv2_loop_settle(Yakv2Loop *l, int rc)
{
    if (rc == YAKV2_PENDING) {
        struct pollfd pfd;
        l->ops->timer(l->impl, yak_client_pollfd(l->yak, &pfd));
        return;
    }
    l->busy = 0;
    l->ops->timer(l->impl, -1);
    l->done(l, rc, l->arg);
}

/* Around a call that may run a callback: a detach from it is put off. */
static inline void yakv2_loop_enter(Yakv2Loop *l)
{
    l->in_call++;
}
static inline void yakv2_loop_leave(Yakv2Loop *l)
{
    if (--l->in_call == 0 && l->detached)
        yakv2_loop_free(l);
}

/* The end of a LUX receive: its socket is watched only while one waits. */
static inline void yakv2_loop_lux_end(Yakv2Loop *l, int n)
{
    l->busy = 0;
    l->ops->timer(l->impl, -1);
    l->ops->watch(l->impl, l->fd, 0);
    l->armed = 0;
    l->done(l, n, l->arg);
}

/* A LUX receive: one datagram taken if one is there; 0 when none was. */
static inline int yakv2_loop_lux_try(Yakv2Loop *l)
{
    const int n = lux_client_recv_reply_nowait(l->lux, l->opcode, l->snk);
    if (n == YAKV2_PENDING)
        return 0;
    yakv2_loop_lux_end(l, n);
    return 1;
}

/* The watcher fired with these revents (POLLIN, POLLOUT, POLLERR, POLLHUP). */
static inline void yakv2_loop_ready(Yakv2Loop *l, short revents)
{
    if (!l->busy || l->due || l->wanted == 0) {
        /* Between operations: ask for nothing until the next one. */
        if (l->fd >= 0 && l->armed != 0) {
            l->ops->watch(l->impl, l->fd, 0);
            l->armed = 0;
        }
        return;
    }
    yakv2_loop_enter(l);
    if (l->lux)
        (void)yakv2_loop_lux_try(l);
    else
        yakv2_loop_settle(l, yak_client_step(l->yak, revents));
    yakv2_loop_leave(l);
}

/* The timer fired: a result to hand over, or a wait whose deadline passed. */
static inline void yakv2_loop_timeout(Yakv2Loop *l)
{
    if (!l->busy)
        return;
    yakv2_loop_enter(l);
    if (l->due) {
        l->due = 0;
        l->busy = 0;
        l->done(l, l->result, l->arg);
    } else if (l->lux) {
        /* A datagram that came by the deadline still counts. */
        if (!yakv2_loop_lux_try(l)) {
            l->lux->status = LUX_STATUS_TIMEOUT;
            log_warning("Warning: Receiving LUX packet exceeded timeout");
            yakv2_loop_lux_end(l, -1);
        }
    } else {
        yakv2_loop_settle(l, yak_client_step(l->yak, 0));
    }
    yakv2_loop_leave(l);
}

/* Takes a _start call's result: a wait begun, or a result for the timer. */
static inline int yakv2_loop_begin(Yakv2Loop *l, int rc)
{
    if (rc == YAKV2_PENDING) {
        struct pollfd pfd;
        l->ops->timer(l->impl, yak_client_pollfd(l->yak, &pfd));
    } else {
        l->due = 1;
        l->result = rc;
        l->ops->timer(l->impl, 0);
    }
    return 0;
}

static inline int yakv2_loop_claim(Yakv2Loop *l, Yakv2LoopDone done, void *arg, int lux)
{
    if (!l || !done || l->busy || l->detached || (lux ? !l->lux : !l->yak)) {
        errno = l && l->busy ? EBUSY : EINVAL;
        return -1;
    }
    l->busy = 1;
    l->done = done;
    l->arg = arg;
    return 0;
}

static inline int yakv2_loop_connect(Yakv2Loop *l, Yakv2LoopDone done, void *arg)
{
    if (yakv2_loop_claim(l, done, arg, 0) < 0)
        return -1;
    return yakv2_loop_begin(l, yak_client_connect_start(l->yak));
}

static inline int yakv2_loop_request(Yakv2Loop *l, uint16_t opcode, ClientSource *src,
                                     ClientSink *snk, Yakv2LoopDone done, void *arg)
{
    if (yakv2_loop_claim(l, done, arg, 0) < 0)
        return -1;
    return yakv2_loop_begin(l, yak_client_request_start(l->yak, opcode, src, snk));
}

static inline int yakv2_loop_disconnect(Yakv2Loop *l, Yakv2LoopDone done, void *arg)
{
    if (yakv2_loop_claim(l, done, arg, 0) < 0)
        return -1;
    return yakv2_loop_begin(l, yak_client_disconnect_start(l->yak));
}

/*
 * LUX: waits for the next reply to `opcode` (after lux_client_send_request)
 * and hands over what lux_client_recv_reply() would return for it. Without
 * one within `timeout_ms` (the client's own time-out when negative), the
 * result is -1 with status LUX_STATUS_TIMEOUT and the blocking call's
 * warning line. After a broadcast, call it again from `done` for each
 * further responder.
 */
static inline int yakv2_loop_lux_recv(Yakv2Loop *l, uint16_t opcode, ClientSink *snk,
                                      int timeout_ms, Yakv2LoopDone done, void *arg)
{
    if (yakv2_loop_claim(l, done, arg, 1) < 0)
        return -1;
    l->opcode = opcode;
    l->snk = snk;
    if (timeout_ms < 0)
        timeout_ms = l->lux->timeout > 0 ? l->lux->timeout * 1000 : 0;
    if (l->fd != l->lux->sock) {
        if (l->fd >= 0)
            l->ops->watch(l->impl, -1, 0);
        l->fd = l->lux->sock;
        l->armed = 0;
    }
    l->wanted = POLLIN;
    if (l->armed != POLLIN) {
        l->ops->watch(l->impl, l->fd, POLLIN);
        l->armed = POLLIN;
    }
    l->ops->timer(l->impl, timeout_ms);
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_ADAPTERS_LOOP_H */
