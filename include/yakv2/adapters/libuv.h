/* SPDX-License-Identifier: MIT */
/*
 * A YAK client, or a LUX client's receive, on a libuv loop.
 *
 *   Yakv2Loop *l = yakv2_libuv_attach(client, uv_default_loop());
 *   yakv2_loop_connect(l, on_connected, arg);          // see <yakv2/adapters/loop.h>
 *
 * One uv_poll_t per descriptor (a reconnect makes a new one; the old one is
 * stopped before its descriptor is closed and freed once libuv has closed
 * it) and one uv_timer_t per client. libuv makes a descriptor it polls
 * non-blocking; one that was blocking is made so again when its watcher
 * goes (the direct transport's socket is blocking outside a connect, for
 * the blocking calls). The loop must outlive the attachment,
 * and run once more after yakv2_loop_detach() to free its handles. Link
 * with libuv (pkg-config libuv).
 */
#ifndef YAKV2_ADAPTERS_LIBUV_H
#define YAKV2_ADAPTERS_LIBUV_H

#include <fcntl.h>
#include <uv.h>

#include <yakv2/adapters/loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Yakv2Libuv {
    uv_loop_t *uv;
    uv_poll_t *poll; /* NULL while no descriptor is watched */
    uv_timer_t *timer;
    int fd;
    int was_blocking; /* libuv makes the descriptor non-blocking; given back so */
    Yakv2Loop *loop;
} Yakv2Libuv;

static inline void yakv2_libuv_free_handle(uv_handle_t *handle)
{
    free(handle);
}

static inline void yakv2_libuv_on_poll(uv_poll_t *handle, int status, int events)
{
    Yakv2Libuv *a = (Yakv2Libuv *)handle->data;
    short revents =
        yakv2_loop_revents((unsigned)events, UV_READABLE, UV_WRITABLE, 0, UV_DISCONNECT);
    if (status < 0)
        revents |= POLLERR;
    yakv2_loop_ready(a->loop, revents);
}

static inline void yakv2_libuv_on_timer(uv_timer_t *handle)
{
    yakv2_loop_timeout(((Yakv2Libuv *)handle->data)->loop);
}

static inline void yakv2_libuv_drop_poll(Yakv2Libuv *a)
{
    if (!a->poll)
        return;
    if (a->was_blocking) {
        const int flags = fcntl(a->fd, F_GETFL);
        if (flags >= 0)
            (void)fcntl(a->fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    uv_poll_stop(a->poll);
    uv_close((uv_handle_t *)a->poll, yakv2_libuv_free_handle);
    a->poll = NULL;
}

static inline void yakv2_libuv_watch(void *impl, int fd, short events)
{
    Yakv2Libuv *a = (Yakv2Libuv *)impl;
    const int uv_events = (int)yakv2_loop_bits(events, UV_READABLE, UV_WRITABLE);
    if (a->poll && fd != a->fd)
        yakv2_libuv_drop_poll(a);
    if (fd < 0)
        return;
    if (!a->poll) {
        a->poll = (uv_poll_t *)malloc(sizeof(*a->poll));
        if (!a->poll)
            return;
        a->fd = fd;
        a->was_blocking = !(fcntl(fd, F_GETFL) & O_NONBLOCK);
        if (uv_poll_init(a->uv, a->poll, fd) != 0) {
            free(a->poll);
            a->poll = NULL;
            return;
        }
        a->poll->data = a;
    }
    if (uv_events)
        uv_poll_start(a->poll, uv_events, yakv2_libuv_on_poll);
    else
        uv_poll_stop(a->poll);
}

static inline void yakv2_libuv_timer(void *impl, int ms)
{
    Yakv2Libuv *a = (Yakv2Libuv *)impl;
    if (ms < 0)
        uv_timer_stop(a->timer);
    else
        uv_timer_start(a->timer, yakv2_libuv_on_timer, (uint64_t)ms, 0);
}

static inline void yakv2_libuv_release(void *impl)
{
    Yakv2Libuv *a = (Yakv2Libuv *)impl;
    yakv2_libuv_drop_poll(a);
    uv_timer_stop(a->timer);
    uv_close((uv_handle_t *)a->timer, yakv2_libuv_free_handle);
    free(a);
}

static inline Yakv2Loop *yakv2_libuv_attach_any(YakClient *yak, LuxClient *lux, uv_loop_t *uv)
{
    static const Yakv2LoopOps ops = {yakv2_libuv_watch, yakv2_libuv_timer, yakv2_libuv_release};
    Yakv2Libuv *a = (Yakv2Libuv *)calloc(1, sizeof(*a));
    if (!a)
        return NULL;
    a->uv = uv;
    a->timer = (uv_timer_t *)malloc(sizeof(*a->timer));
    if (!a->timer || uv_timer_init(uv, a->timer) != 0) {
        free(a->timer);
        free(a);
        return NULL;
    }
    a->timer->data = a;
    return yakv2_loop_bind(yak, lux, &ops, a, &a->loop);
}

/* Attaches a YAK client to `uv`; NULL when out of memory. */
static inline Yakv2Loop *yakv2_libuv_attach(YakClient *client, uv_loop_t *uv)
{
    return client && uv ? yakv2_libuv_attach_any(client, NULL, uv) : NULL;
}

/* Attaches a LUX client's receive to `uv`; NULL when out of memory. */
static inline Yakv2Loop *yakv2_libuv_attach_lux(LuxClient *client, uv_loop_t *uv)
{
    return client && uv ? yakv2_libuv_attach_any(NULL, client, uv) : NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_ADAPTERS_LIBUV_H */
