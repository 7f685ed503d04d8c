/* SPDX-License-Identifier: MIT */
/*
 * A YAK client, or a LUX client's receive, on a GLib main context.
 *
 *   Yakv2Loop *l = yakv2_glib_attach(client, NULL);    // NULL: the default context
 *   yakv2_loop_connect(l, on_connected, arg);          // see <yakv2/adapters/loop.h>
 *
 * One GSource per client, attached to the context, with the descriptor as
 * its unix fd and the deadline as its ready time. The context must outlive
 * the attachment; yakv2_loop_detach() ends it. Link with glib-2.0
 * (pkg-config glib-2.0).
 */
#ifndef YAKV2_ADAPTERS_GLIB_H
#define YAKV2_ADAPTERS_GLIB_H

#include <glib.h>

#include <yakv2/adapters/loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Yakv2Glib {
    GSource source;
    gpointer tag; /* of the descriptor watched, or NULL */
    int fd;
    Yakv2Loop *loop;
} Yakv2Glib;

static inline gboolean yakv2_glib_dispatch(GSource *source, GSourceFunc callback, gpointer data)
{
    Yakv2Glib *a = (Yakv2Glib *)source;
    GIOCondition cond = a->tag ? g_source_query_unix_fd(source, a->tag) : (GIOCondition)0;
    const gint64 ready = g_source_get_ready_time(source);
    (void)callback, (void)data;
    if (cond) {
        yakv2_loop_ready(a->loop, yakv2_loop_revents(cond, G_IO_IN, G_IO_OUT, G_IO_ERR, G_IO_HUP));
    } else if (ready >= 0 && ready <= g_source_get_time(source)) {
        g_source_set_ready_time(source, -1);
        yakv2_loop_timeout(a->loop);
    }
    return G_SOURCE_CONTINUE;
}

static inline void yakv2_glib_watch(void *impl, int fd, short events)
{
    Yakv2Glib *a = (Yakv2Glib *)impl;
    const GIOCondition cond = (GIOCondition)yakv2_loop_bits(events, G_IO_IN, G_IO_OUT);
    /* Asked for nothing, poll() would still report a hang-up or an error
       over and over: the descriptor leaves the poll set (GLib makes no
       system call for either). */
    if (a->tag && (fd < 0 || fd != a->fd || events == 0)) {
        g_source_remove_unix_fd(&a->source, a->tag);
        a->tag = NULL;
    }
    if (fd < 0 || events == 0)
        return;
    if (a->tag)
        g_source_modify_unix_fd(&a->source, a->tag, cond);
    else
        a->tag = g_source_add_unix_fd(&a->source, fd, cond);
    a->fd = fd;
}

static inline void yakv2_glib_timer(void *impl, int ms)
{
    Yakv2Glib *a = (Yakv2Glib *)impl;
    g_source_set_ready_time(&a->source, ms < 0 ? -1 : g_get_monotonic_time() + (gint64)ms * 1000);
}

static inline void yakv2_glib_release(void *impl)
{
    Yakv2Glib *a = (Yakv2Glib *)impl;
    g_source_destroy(&a->source);
    g_source_unref(&a->source);
}

static inline Yakv2Loop *yakv2_glib_attach_any(YakClient *yak, LuxClient *lux,
                                               GMainContext *context)
{
    static GSourceFuncs funcs = {NULL, NULL, yakv2_glib_dispatch, NULL, NULL, NULL};
    static const Yakv2LoopOps ops = {yakv2_glib_watch, yakv2_glib_timer, yakv2_glib_release};
    Yakv2Glib *a = (Yakv2Glib *)g_source_new(&funcs, sizeof(Yakv2Glib));
    a->tag = NULL;
    a->fd = -1;
    g_source_set_name(&a->source, "yakv2");
    /* Out of memory, the source is released unattached. */
    if (!yakv2_loop_bind(yak, lux, &ops, a, &a->loop))
        return NULL;
    g_source_attach(&a->source, context);
    return a->loop;
}

/* Attaches a YAK client to `context` (NULL: the default one). */
static inline Yakv2Loop *yakv2_glib_attach(YakClient *client, GMainContext *context)
{
    return client ? yakv2_glib_attach_any(client, NULL, context) : NULL;
}

/* Attaches a LUX client's receive to `context` (NULL: the default one). */
static inline Yakv2Loop *yakv2_glib_attach_lux(LuxClient *client, GMainContext *context)
{
    return client ? yakv2_glib_attach_any(NULL, client, context) : NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_ADAPTERS_GLIB_H */
