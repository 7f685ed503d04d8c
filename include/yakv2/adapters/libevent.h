/* SPDX-License-Identifier: MIT */
/*
 * A YAK client, or a LUX client's receive, on a libevent event base.
 *
 *   Yakv2Loop *l = yakv2_libevent_attach(client, base);
 *   yakv2_loop_connect(l, on_connected, arg);          // see <yakv2/adapters/loop.h>
 *
 * One persistent event for the descriptor and one timer per client. The
 * event base must outlive the attachment; yakv2_loop_detach() ends it.
 * Link with libevent_core (pkg-config libevent_core).
 */
#ifndef YAKV2_ADAPTERS_LIBEVENT_H
#define YAKV2_ADAPTERS_LIBEVENT_H

#include <event2/event.h>

#include <yakv2/adapters/loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Yakv2Libevent {
    struct event_base *base;
    struct event *io; /* NULL while no descriptor is watched */
    struct event *timer;
    Yakv2Loop *loop;
} Yakv2Libevent;

static inline void yakv2_libevent_on_io(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    yakv2_loop_ready(((Yakv2Libevent *)arg)->loop,
                     yakv2_loop_revents((unsigned)what, EV_READ, EV_WRITE, 0, 0));
}

static inline void yakv2_libevent_on_timer(evutil_socket_t fd, short what, void *arg)
{
    (void)fd, (void)what;
    yakv2_loop_timeout(((Yakv2Libevent *)arg)->loop);
}

static inline void yakv2_libevent_watch(void *impl, int fd, short events)
{
    Yakv2Libevent *a = (Yakv2Libevent *)impl;
    const short what = (short)(EV_PERSIST | yakv2_loop_bits(events, EV_READ, EV_WRITE));
    if (fd < 0) {
        if (a->io)
            event_free(a->io);
        a->io = NULL;
        return;
    }
    if (a->io && event_get_fd(a->io) == fd) {
        event_del(a->io);
        if (events == 0)
            return;
        event_assign(a->io, a->base, fd, what, yakv2_libevent_on_io, a);
    } else {
        if (a->io)
            event_free(a->io);
        a->io = event_new(a->base, fd, what, yakv2_libevent_on_io, a);
        if (!a->io || events == 0)
            return;
    }
    event_add(a->io, NULL);
}

static inline void yakv2_libevent_timer(void *impl, int ms)
{
    Yakv2Libevent *a = (Yakv2Libevent *)impl;
    struct timeval tv;
    if (ms < 0) {
        evtimer_del(a->timer);
        return;
    }
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    evtimer_add(a->timer, &tv);
}

static inline void yakv2_libevent_release(void *impl)
{
    Yakv2Libevent *a = (Yakv2Libevent *)impl;
    if (a->io)
        event_free(a->io);
    event_free(a->timer);
    free(a);
}

static inline Yakv2Loop *yakv2_libevent_attach_any(YakClient *yak, LuxClient *lux,
                                                   struct event_base *base)
{
    static const Yakv2LoopOps ops = {yakv2_libevent_watch, yakv2_libevent_timer,
                                     yakv2_libevent_release};
    Yakv2Libevent *a = (Yakv2Libevent *)calloc(1, sizeof(*a));
    if (!a)
        return NULL;
    a->base = base;
    a->timer = evtimer_new(base, yakv2_libevent_on_timer, a);
    if (!a->timer) {
        free(a);
        return NULL;
    }
    return yakv2_loop_bind(yak, lux, &ops, a, &a->loop);
}

/* Attaches a YAK client to `base`; NULL when out of memory. */
static inline Yakv2Loop *yakv2_libevent_attach(YakClient *client, struct event_base *base)
{
    return client && base ? yakv2_libevent_attach_any(client, NULL, base) : NULL;
}

/* Attaches a LUX client's receive to `base`; NULL when out of memory. */
static inline Yakv2Loop *yakv2_libevent_attach_lux(LuxClient *client, struct event_base *base)
{
    return client && base ? yakv2_libevent_attach_any(NULL, client, base) : NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_ADAPTERS_LIBEVENT_H */
