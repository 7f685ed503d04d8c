/* SPDX-License-Identifier: MIT */
/*
 * The service of yakv2-service.c on libevent: a YAK service and a LUX
 * responder in one event base.
 *
 *   yakv2-service-libevent [DELAY_MS [HOST [PORT]]]
 *
 * Echoes every YAK request DELAY_MS (default 0) after it came in, each from
 * a timer event of its own, and every LUX request at once, on HOST and PORT
 * (127.0.0.1 and 20002). Runs until SIGINT or SIGTERM.
 *
 * A server is one persistent read event on the descriptor its pollfd call
 * names, and one timer, set after every step to the time-out that call
 * returns.
 */
#include <event2/event.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <yakv2/log.h>
#include <yakv2/lux/server.h>
#include <yakv2/yak/server.h>

struct job {
    YakServerRequest *req;
    ClientSinkBuffer sink;
    unsigned char *bytes;
    struct event *timer;
};

static struct event_base *base;
static YakServer *server;
static LuxResponder *responder;
static struct event *server_timer;
static struct timeval delay;

static void rearm(void)
{
    struct pollfd pfd;
    int ms = yak_server_pollfd(server, &pfd);
    struct timeval tv;

    if (ms < 0) {
        evtimer_del(server_timer);
        return;
    }
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    evtimer_add(server_timer, &tv);
}

static void on_server(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    (void)what;
    (void)arg;
    yak_server_step(server, POLLIN);
    rearm();
}

static void on_responder(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    (void)what;
    (void)arg;
    lux_responder_step(responder, POLLIN);
}

static void answer(evutil_socket_t fd, short what, void *arg)
{
    struct job *j = arg;
    (void)fd;
    (void)what;
    /* The done handler may release the job inside this call. */
    yak_server_reply_buffer(j->req, j->bytes, j->req->size);
    rearm();
}

static ClientSink *take(void *user, YakServerRequest *req)
{
    struct job *j = calloc(1, sizeof(*j));
    (void)user;
    if (j == NULL || (j->bytes = malloc(req->size ? req->size : 1)) == NULL) {
        free(j);
        return NULL; /* without a sink, a request longer than a packet is refused */
    }
    j->req = req;
    j->timer = evtimer_new(base, answer, j);
    client_sink_buffer_init(&j->sink, j->bytes, (int)req->size);
    req->data = j;
    return &j->sink.base;
}

static void arrived(void *user, YakServerRequest *req)
{
    struct job *j = req->data;
    (void)user;
    if (j != NULL)
        evtimer_add(j->timer, &delay);
    else
        yak_server_reply_buffer(req, req->payload, req->size);
}

static void done(void *user, YakServerRequest *req, int result)
{
    struct job *j = req->data;
    (void)user;
    (void)result;
    if (j == NULL)
        return;
    event_free(j->timer);
    free(j->bytes);
    free(j);
    req->data = NULL;
}

static void echo_lux(void *user, LuxResponderRequest *req)
{
    (void)user;
    lux_responder_reply_buffer(req, req->payload, req->size);
}

static void on_signal(evutil_socket_t sig, short what, void *arg)
{
    (void)sig;
    (void)what;
    (void)arg;
    event_base_loopbreak(base);
}

int main(int argc, char **argv)
{
    const int ms = argc > 1 ? atoi(argv[1]) : 0;
    const char *host = argc > 2 ? argv[2] : "127.0.0.1";
    const char *port = argc > 3 ? argv[3] : "20002";
    YakServerHandlers handlers = {take, arrived, done};
    struct pollfd pfd;
    struct event *yak_event, *lux_event, *sigint, *sigterm;

    delay.tv_sec = ms / 1000;
    delay.tv_usec = (ms % 1000) * 1000;
    log_open("yakv2-service-libevent", 0);
    base = event_base_new();
    server = yak_server_new(host, port, &handlers, NULL);
    responder = lux_responder_new(host, port, echo_lux, NULL);
    if (base == NULL || server == NULL || responder == NULL)
        return 1;
    yak_server_pollfd(server, &pfd);
    yak_event = event_new(base, pfd.fd, EV_READ | EV_PERSIST, on_server, NULL);
    server_timer = evtimer_new(base, on_server, NULL);
    lux_responder_pollfd(responder, &pfd);
    lux_event = event_new(base, pfd.fd, EV_READ | EV_PERSIST, on_responder, NULL);
    sigint = evsignal_new(base, SIGINT, on_signal, NULL);
    sigterm = evsignal_new(base, SIGTERM, on_signal, NULL);
    event_add(yak_event, NULL);
    event_add(lux_event, NULL);
    event_add(sigint, NULL);
    event_add(sigterm, NULL);
    rearm();
    fprintf(stderr, "yakv2-service-libevent: listening on %s port %s\n", host, port);
    event_base_dispatch(base);
    /* Requests still waiting end here: their done handlers free the jobs. */
    yak_server_free(server);
    lux_responder_free(responder);
    event_free(yak_event);
    event_free(lux_event);
    event_free(server_timer);
    event_free(sigint);
    event_free(sigterm);
    event_base_free(base);
    log_close();
    return 0;
}
