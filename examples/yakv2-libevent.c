/* SPDX-License-Identifier: MIT */
/*
 * YAK conversations and a LUX exchange driven by libevent.
 *
 *   yakv2-libevent [COUNT [HOST [PORT]]]
 *
 * COUNT YAK conversations (default 16) each connect, send one request whose
 * reply should echo it, and disconnect, while one LUX request waits for its
 * reply in the same event base; HOST and PORT (127.0.0.1 and 20002) are
 * where yak-peer --echo and lux-peer both listen. Prints one line per
 * conversation, then "example libevent: ok" when every reply came back as
 * sent.
 *
 * Why libevent: it is the event library that C daemons most often already
 * link, its API is plain C, and an event there is exactly what the client
 * asks for: one descriptor, read and/or write, and an optional time-out, so
 * each step maps onto one event_assign() and event_add(). libuv wants to
 * own the sockets it watches and sd-event ties the example to systemd.
 */
#include <event2/event.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yakv2/log.h>
#include <yakv2/lux/client.h>
#include <yakv2/yak/client.h>

enum stage { CONNECTING, REQUESTING, DISCONNECTING, DONE };

struct conversation {
    struct event_base *base;
    struct event *ev;
    YakClient *client;
    enum stage stage;
    int failed;
    char request[64];
    unsigned char reply[64];
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
};

static void on_ready(evutil_socket_t fd, short what, void *arg);

/* Arms the conversation's event for what its pending operation waits for. */
static void watch(struct conversation *c)
{
    struct pollfd pfd;
    const int ms = yak_client_pollfd(c->client, &pfd);
    short what = 0;
    if (pfd.events & POLLIN)
        what |= EV_READ;
    if (pfd.events & POLLOUT)
        what |= EV_WRITE;
    event_del(c->ev);
    event_assign(c->ev, c->base, pfd.fd, what, on_ready, c);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    event_add(c->ev, ms >= 0 ? &tv : NULL);
}

/* Starts the next operation once the last one ended with `rc`. */
static void advance(struct conversation *c, int rc)
{
    while (rc != YAKV2_PENDING && c->stage != DONE) {
        switch (c->stage) {
        case CONNECTING:
            if (rc < 0) {
                c->failed = 1;
                c->stage = DISCONNECTING;
                rc = yak_client_disconnect_start(c->client);
                break;
            }
            c->stage = REQUESTING;
            client_source_buffer_init(&c->src, c->request, (int)strlen(c->request));
            client_sink_buffer_init(&c->snk, c->reply, (int)sizeof(c->reply));
            rc = yak_client_request_start(c->client, 0x0010, &c->src.base, &c->snk.base);
            break;
        case REQUESTING:
            if (rc != (int)strlen(c->request) || memcmp(c->reply, c->request, (size_t)rc) != 0)
                c->failed = 1;
            c->stage = DISCONNECTING;
            rc = yak_client_disconnect_start(c->client);
            break;
        case DISCONNECTING:
            if (rc < 0)
                c->failed = 1;
            c->stage = DONE;
            break;
        case DONE:
            break;
        }
    }
    if (c->stage == DONE)
        event_del(c->ev);
    else
        watch(c);
}

static void on_ready(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    struct conversation *c = arg;
    short revents = 0;
    if (what & EV_READ)
        revents |= POLLIN;
    if (what & EV_WRITE)
        revents |= POLLOUT;
    /* EV_TIMEOUT alone: step with 0, and the wait fails as it would block. */
    advance(c, yak_client_step(c->client, revents));
}

struct lux_wait {
    LuxClient *client;
    struct event *ev;
    unsigned char reply[LUX_MAX_PAYLOAD];
    int result;
};

static void on_lux(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    struct lux_wait *w = arg;
    if (what & EV_TIMEOUT) {
        w->result = -1; /* the loop keeps the LUX time-out */
        return;
    }
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, w->reply, (int)sizeof(w->reply));
    w->result = lux_client_recv_reply_nowait(w->client, 0x0011, &snk.base);
    if (w->result == YAKV2_PENDING) {
        struct timeval tv = {5, 0};
        event_add(w->ev, &tv);
    }
}

int main(int argc, char **argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 16;
    const char *host = argc > 2 ? argv[2] : NULL;
    const char *port = argc > 3 ? argv[3] : NULL;
    if (count < 1 || count > 1000) {
        fprintf(stderr, "usage: yakv2-libevent [COUNT (1 to 1000) [HOST [PORT]]]\n");
        return 2;
    }
    log_open("yakv2-libevent", 0);
    struct event_base *base = event_base_new();
    struct conversation *convs = calloc((size_t)count, sizeof(*convs));
    if (!base || !convs)
        return 1;

    for (int i = 0; i < count; i++) {
        struct conversation *c = &convs[i];
        c->base = base;
        c->ev = event_new(base, -1, 0, on_ready, c);
        snprintf(c->request, sizeof(c->request), "conversation %d of %d", i + 1, count);
        c->client = yak_client_new(host, port, 0, 0, NULL, NULL);
        if (!c->ev || !c->client) {
            c->failed = 1;
            c->stage = DONE;
            continue;
        }
        c->client->version = YAK_VERSION_1_1;
        yak_client_set_timeout(c->client, 5);
        advance(c, yak_client_connect_start(c->client));
    }

    static const char lux_payload[] = "hello over LUX";
    struct lux_wait lux = {.result = -1};
    ClientSourceBuffer src;
    client_source_buffer_init(&src, lux_payload, (int)strlen(lux_payload));
    lux.client = lux_client_new(host, port);
    if (lux.client && lux_client_send_request(lux.client, 0x0011, &src.base) == 0) {
        lux.ev = event_new(base, lux.client->sock, EV_READ, on_lux, &lux);
        struct timeval tv = {5, 0};
        lux.result = YAKV2_PENDING;
        event_add(lux.ev, &tv);
    }

    /* Runs until no event is pending: every conversation over. */
    event_base_dispatch(base);

    int failures = 0;
    for (int i = 0; i < count; i++) {
        struct conversation *c = &convs[i];
        printf("conversation %d: %s\n", i + 1, c->failed ? "failed" : "echoed");
        failures += c->failed;
        if (c->client)
            yak_client_free(c->client);
        if (c->ev)
            event_free(c->ev);
    }
    if (lux.result == (int)strlen(lux_payload) &&
        memcmp(lux.reply, lux_payload, strlen(lux_payload)) == 0)
        printf("lux: reply of %d bytes: %.*s\n", lux.result, lux.result, (const char *)lux.reply);
    else {
        printf("lux: no reply\n");
        failures++;
    }
    if (lux.ev)
        event_free(lux.ev);
    if (lux.client)
        lux_client_free(lux.client);
    free(convs);
    event_base_free(base);
    log_close();
    printf("example libevent: %s\n", failures ? "failed" : "ok");
    return failures ? 1 : 0;
}
