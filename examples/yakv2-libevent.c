/* SPDX-License-Identifier: MIT */
/*
 * YAK conversations and a LUX exchange on a libevent base, through the
 * libevent adapter.
 *
 *   yakv2-libevent [COUNT [HOST [PORT]]]
 *
 * COUNT YAK conversations (default 16) each connect, send one request whose
 * reply should echo it, and disconnect, while one LUX request waits for its
 * reply in the same event base; HOST and PORT (127.0.0.1 and 20002) are
 * where yak-peer --echo and lux-peer both listen. A connect that fails is
 * tried again after a pause that doubles from 100 ms up to 5 s, ten times
 * at most, so the program may start before its peer. Prints one line per
 * conversation, the number of connects tried again, then
 * "example libevent: ok" when every reply came back as sent.
 *
 * Each client is attached in one call (yakv2_libevent_attach); the adapter
 * keeps its event in step with the descriptor the client uses and hands
 * each operation's result to a callback.
 */
#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yakv2/adapters/libevent.h>
#include <yakv2/log.h>
#include <yakv2/lux/client.h>
#include <yakv2/yak/client.h>

#define FIRST_PAUSE_MS 100
#define LAST_PAUSE_MS 5000
#define TRIES 10

static int reconnects;

struct conversation {
    Yakv2Loop *loop;
    YakClient *client;
    struct event *later; /* the pause before the next connect */
    int pause_ms;
    int tries;
    int failed;
    int done;
    char request[64];
    unsigned char reply[64];
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
};

static void on_connected(Yakv2Loop *loop, int rc, void *arg);

static void on_disconnected(Yakv2Loop *loop, int rc, void *arg)
{
    struct conversation *c = arg;
    (void)loop;
    if (rc < 0)
        c->failed = 1;
    c->done = 1;
}

static void on_reply(Yakv2Loop *loop, int rc, void *arg)
{
    struct conversation *c = arg;
    if (rc != (int)strlen(c->request) || memcmp(c->reply, c->request, (size_t)rc) != 0)
        c->failed = 1;
    yakv2_loop_disconnect(loop, on_disconnected, c);
}

static void connect_again(evutil_socket_t fd, short what, void *arg)
{
    struct conversation *c = arg;
    (void)fd, (void)what;
    reconnects++;
    yakv2_loop_connect(c->loop, on_connected, c);
}

/* After a failed connect the transport may be half open: close it, then wait. */
static void on_closed_after_failure(Yakv2Loop *loop, int rc, void *arg)
{
    struct conversation *c = arg;
    struct timeval tv = {c->pause_ms / 1000, (c->pause_ms % 1000) * 1000};
    (void)loop, (void)rc;
    evtimer_add(c->later, &tv);
    c->pause_ms = c->pause_ms * 2 > LAST_PAUSE_MS ? LAST_PAUSE_MS : c->pause_ms * 2;
}

static void on_connected(Yakv2Loop *loop, int rc, void *arg)
{
    struct conversation *c = arg;
    if (rc < 0) {
        if (++c->tries >= TRIES) {
            c->failed = 1;
            yakv2_loop_disconnect(loop, on_disconnected, c);
        } else {
            yakv2_loop_disconnect(loop, on_closed_after_failure, c);
        }
        return;
    }
    client_source_buffer_init(&c->src, c->request, (int)strlen(c->request));
    client_sink_buffer_init(&c->snk, c->reply, (int)sizeof(c->reply));
    yakv2_loop_request(loop, 0x0010, &c->src.base, &c->snk.base, on_reply, c);
}

struct lux_wait {
    LuxClient *client;
    Yakv2Loop *loop;
    unsigned char reply[LUX_MAX_PAYLOAD];
    ClientSinkBuffer snk;
    int result;
};

static void on_lux(Yakv2Loop *loop, int rc, void *arg)
{
    struct lux_wait *w = arg;
    (void)loop;
    w->result = rc;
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
        snprintf(c->request, sizeof(c->request), "conversation %d of %d", i + 1, count);
        c->pause_ms = FIRST_PAUSE_MS;
        c->client = yak_client_new(host, port, 0, 0, NULL, NULL);
        c->later = evtimer_new(base, connect_again, c);
        if (c->client) {
            c->client->version = YAK_VERSION_1_1;
            yak_client_set_timeout(c->client, 5);
            c->loop = yakv2_libevent_attach(c->client, base);
        }
        if (!c->loop || !c->later || yakv2_loop_connect(c->loop, on_connected, c) < 0) {
            c->failed = 1;
            c->done = 1;
        }
    }

    static const char lux_payload[] = "hello over LUX";
    struct lux_wait lux = {.result = -1};
    ClientSourceBuffer src;
    client_source_buffer_init(&src, lux_payload, (int)strlen(lux_payload));
    lux.client = lux_client_new(host, port);
    if (lux.client)
        lux.loop = yakv2_libevent_attach_lux(lux.client, base);
    client_sink_buffer_init(&lux.snk, lux.reply, (int)sizeof(lux.reply));
    if (lux.loop && lux_client_send_request(lux.client, 0x0011, &src.base) == 0)
        yakv2_loop_lux_recv(lux.loop, 0x0011, &lux.snk.base, 5000, on_lux, &lux);

    /* Runs until no event is pending: every conversation over. */
    event_base_dispatch(base);

    int failures = 0;
    for (int i = 0; i < count; i++) {
        struct conversation *c = &convs[i];
        printf("conversation %d: %s\n", i + 1, c->failed || !c->done ? "failed" : "echoed");
        failures += c->failed || !c->done;
        yakv2_loop_detach(c->loop);
        if (c->client)
            yak_client_free(c->client);
        if (c->later)
            event_free(c->later);
    }
    printf("connects tried again: %d\n", reconnects);
    if (lux.result == (int)strlen(lux_payload) &&
        memcmp(lux.reply, lux_payload, strlen(lux_payload)) == 0)
        printf("lux: reply of %d bytes: %.*s\n", lux.result, lux.result, (const char *)lux.reply);
    else {
        printf("lux: no reply\n");
        failures++;
    }
    yakv2_loop_detach(lux.loop);
    if (lux.client)
        lux_client_free(lux.client);
    free(convs);
    event_base_free(base);
    log_close();
    printf("example libevent: %s\n", failures ? "failed" : "ok");
    return failures ? 1 : 0;
}
