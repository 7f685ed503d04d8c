/* SPDX-License-Identifier: MIT */
/*
 * A YAK service and a LUX responder in one poll() loop.
 *
 *   yakv2-service [DELAY_MS [HOST [PORT]]]
 *
 * Echoes every YAK request DELAY_MS (default 0) after it came in, and every
 * LUX request at once, on HOST and PORT (127.0.0.1 and 20002, TCP and UDP).
 * The late answers show the handler's side of the server: a request is kept
 * and answered from the loop's own timer while the other associations go on.
 * Runs until SIGINT or SIGTERM.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yakv2/log.h>
#include <yakv2/lux/server.h>
#include <yakv2/yak/server.h>

/* One request: its payload, where it is stored, and when it is answered
 * (due_ms: -1 while its payload arrives, 0 once answered). */
struct job {
    YakServerRequest *req;
    ClientSinkBuffer sink;
    unsigned char *bytes;
    long long due_ms;
    struct job *next;
};

static struct job *jobs; /* every request the service holds */
static int delay_ms;
static YakServer *server;
static LuxResponder *responder;

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static ClientSink *take(void *user, YakServerRequest *req)
{
    struct job *j = calloc(1, sizeof(*j));
    (void)user;
    if (j == NULL)
        return NULL; /* without a sink, a request longer than a packet is refused */
    j->bytes = malloc(req->size ? req->size : 1);
    if (j->bytes == NULL) {
        free(j);
        return NULL;
    }
    j->req = req;
    j->due_ms = -1;
    client_sink_buffer_init(&j->sink, j->bytes, (int)req->size);
    j->next = jobs;
    jobs = j;
    req->data = j;
    return &j->sink.base;
}

/* The whole request is in: answered when its time comes. */
static void arrived(void *user, YakServerRequest *req)
{
    struct job *j = req->data;
    (void)user;
    if (j != NULL)
        j->due_ms = now_ms() + delay_ms;
    else /* no job: the payload came in the packet */
        yak_server_reply_buffer(req, req->payload, req->size);
}

static void done(void *user, YakServerRequest *req, int result)
{
    struct job **at;
    (void)user;
    (void)result;
    for (at = &jobs; *at != NULL; at = &(*at)->next) {
        if ((*at)->req == req) {
            struct job *j = *at;
            *at = j->next;
            free(j->bytes);
            free(j);
            return;
        }
    }
}

static void echo_lux(void *user, LuxResponderRequest *req)
{
    (void)user;
    lux_responder_reply_buffer(req, req->payload, req->size);
}

static volatile sig_atomic_t stopping;

static void stop(int sig)
{
    (void)sig;
    stopping = 1;
}

int main(int argc, char **argv)
{
    const char *host = argc > 2 ? argv[2] : "127.0.0.1";
    const char *port = argc > 3 ? argv[3] : "20002";
    YakServerHandlers handlers = {take, arrived, done};

    delay_ms = argc > 1 ? atoi(argv[1]) : 0;
    log_open("yakv2-service", 0);
    signal(SIGINT, stop);
    signal(SIGTERM, stop);
    server = yak_server_new(host, port, &handlers, NULL);
    responder = lux_responder_new(host, port, echo_lux, NULL);
    if (server == NULL || responder == NULL)
        return 1;
    fprintf(stderr, "yakv2-service: listening on %s port %s\n", host, port);
    while (!stopping) {
        struct pollfd pfd[2];
        int ms = yak_server_pollfd(server, &pfd[0]);
        struct job *j;
        lux_responder_pollfd(responder, &pfd[1]);
        for (j = jobs; j != NULL; j = j->next) {
            long long left = j->due_ms - now_ms();
            if (j->due_ms <= 0)
                continue;
            if (left < 0)
                left = 0;
            if (ms < 0 || left < ms)
                ms = (int)left;
        }
        if (poll(pfd, 2, ms) < 0)
            continue; /* a signal: look at `stopping` */
        yak_server_step(server, pfd[0].revents);
        lux_responder_step(responder, pfd[1].revents);
        /* The late answers whose time has come. */
        for (j = jobs; j != NULL;) {
            /* An answer may end the request at once (done runs, j goes). */
            struct job *next = j->next;
            if (j->due_ms > 0 && j->due_ms <= now_ms()) {
                j->due_ms = 0;
                yak_server_reply_buffer(j->req, j->bytes, j->req->size);
            }
            j = next;
        }
    }
    yak_server_free(server);
    lux_responder_free(responder);
    log_close();
    return 0;
}
