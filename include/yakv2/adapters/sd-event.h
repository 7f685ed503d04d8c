/* SPDX-License-Identifier: MIT */
/*
 * A YAK client, or a LUX client's receive, on a systemd sd-event loop.
 *
 *   Yakv2Loop *l = yakv2_sd_event_attach(client, event);
 *   yakv2_loop_connect(l, on_connected, arg);          // see <yakv2/adapters/loop.h>
 *
 * One I/O source per descriptor (turned off, not removed, between
 * operations) and one CLOCK_MONOTONIC time source per client, at 1 µs
 * accuracy. The attachment holds a reference to the event loop;
 * yakv2_loop_detach() ends it. Link with libsystemd (pkg-config libsystemd).
 */
#ifndef YAKV2_ADAPTERS_SD_EVENT_H
#define YAKV2_ADAPTERS_SD_EVENT_H

#include <sys/epoll.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <yakv2/adapters/loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Yakv2SdEvent {
    sd_event *event;
    sd_event_source *io; /* NULL while no descriptor is watched */
    sd_event_source *timer;
    Yakv2Loop *loop;
} Yakv2SdEvent;

static inline int yakv2_sd_event_on_io(sd_event_source *s, int fd, uint32_t events, void *arg)
{
    (void)s, (void)fd;
    yakv2_loop_ready(((Yakv2SdEvent *)arg)->loop,
                     yakv2_loop_revents(events, EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP));
    return 0;
}

static inline int yakv2_sd_event_on_timer(sd_event_source *s, uint64_t usec, void *arg)
{
    (void)s, (void)usec;
    yakv2_loop_timeout(((Yakv2SdEvent *)arg)->loop);
    return 0;
}

static inline void yakv2_sd_event_watch(void *impl, int fd, short events)
{
    Yakv2SdEvent *a = (Yakv2SdEvent *)impl;
    const uint32_t want = yakv2_loop_bits(events, EPOLLIN, EPOLLOUT);
    if (a->io && (fd < 0 || sd_event_source_get_io_fd(a->io) != fd))
        a->io = sd_event_source_disable_unref(a->io);
    if (fd < 0)
        return;
    if (!a->io) {
        if (want == 0 || sd_event_add_io(a->event, &a->io, fd, want, yakv2_sd_event_on_io, a) < 0)
            return;
    } else if (want == 0) {
        sd_event_source_set_enabled(a->io, SD_EVENT_OFF);
        return;
    } else {
        sd_event_source_set_io_events(a->io, want);
    }
    sd_event_source_set_enabled(a->io, SD_EVENT_ON);
}

static inline void yakv2_sd_event_timer(void *impl, int ms)
{
    Yakv2SdEvent *a = (Yakv2SdEvent *)impl;
    if (ms < 0) {
        sd_event_source_set_enabled(a->timer, SD_EVENT_OFF);
        return;
    }
    sd_event_source_set_time_relative(a->timer, (uint64_t)ms * 1000);
    sd_event_source_set_enabled(a->timer, SD_EVENT_ONESHOT);
}

static inline void yakv2_sd_event_release(void *impl)
{
    Yakv2SdEvent *a = (Yakv2SdEvent *)impl;
    sd_event_source_disable_unref(a->io);
    sd_event_source_disable_unref(a->timer);
    sd_event_unref(a->event);
    free(a);
}

static inline Yakv2Loop *yakv2_sd_event_attach_any(YakClient *yak, LuxClient *lux, sd_event *event)
{
    static const Yakv2LoopOps ops = {yakv2_sd_event_watch, yakv2_sd_event_timer,
                                     yakv2_sd_event_release};
    Yakv2SdEvent *a = (Yakv2SdEvent *)calloc(1, sizeof(*a));
    if (!a)
        return NULL;
    a->event = sd_event_ref(event);
    if (sd_event_add_time_relative(event, &a->timer, CLOCK_MONOTONIC, 0, 1, yakv2_sd_event_on_timer,
                                   a) < 0) {
        yakv2_sd_event_release(a);
        return NULL;
    }
    sd_event_source_set_enabled(a->timer, SD_EVENT_OFF);
    return yakv2_loop_bind(yak, lux, &ops, a, &a->loop);
}

/* Attaches a YAK client to `event`; NULL when out of memory. */
static inline Yakv2Loop *yakv2_sd_event_attach(YakClient *client, sd_event *event)
{
    return client && event ? yakv2_sd_event_attach_any(client, NULL, event) : NULL;
}

/* Attaches a LUX client's receive to `event`; NULL when out of memory. */
static inline Yakv2Loop *yakv2_sd_event_attach_lux(LuxClient *client, sd_event *event)
{
    return client && event ? yakv2_sd_event_attach_any(NULL, client, event) : NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_ADAPTERS_SD_EVENT_H */
