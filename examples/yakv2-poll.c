/* SPDX-License-Identifier: MIT */
/*
 * Many YAK conversations at once from one thread and one poll() loop.
 *
 *   yakv2-poll [COUNT [HOST [PORT]]]
 *
 * Each of COUNT conversations (default 16) connects, sends one request
 * whose reply should echo it, and disconnects; no call waits. HOST and
 * PORT default to 127.0.0.1 and 20002 (the reference peer: yak-peer
 * --echo). The loop also keeps a 100 ms tick going, to show that it stays
 * free for other work. Prints one line per conversation, then
 * "example poll: ok" when every reply came back as sent.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yakv2/log.h>
#include <yakv2/yak/client.h>

enum stage { CONNECTING, REQUESTING, DISCONNECTING, DONE };

struct conversation {
    YakClient *client;
    enum stage stage;
    int failed;
    char request[64];
    unsigned char reply[64];
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
};

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Starts the next operation of a conversation whose last one ended with
 * `rc`, until one is pending or the conversation is over. */
static void advance(struct conversation *c, int rc)
{
    while (rc != YAKV2_PENDING && c->stage != DONE) {
        switch (c->stage) {
        case CONNECTING:
            if (rc < 0) {
                c->failed = 1;
                c->stage = DISCONNECTING; /* closes what the connect opened */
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
}

int main(int argc, char **argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 16;
    const char *host = argc > 2 ? argv[2] : NULL;
    const char *port = argc > 3 ? argv[3] : NULL;
    if (count < 1 || count > 1000) {
        fprintf(stderr, "usage: yakv2-poll [COUNT (1 to 1000) [HOST [PORT]]]\n");
        return 2;
    }
    log_open("yakv2-poll", 0);
    struct conversation *convs = calloc((size_t)count, sizeof(*convs));
    struct pollfd *pfds = calloc((size_t)count, sizeof(*pfds));
    int *owner = calloc((size_t)count, sizeof(*owner));
    if (!convs || !pfds || !owner)
        return 1;

    for (int i = 0; i < count; i++) {
        struct conversation *c = &convs[i];
        snprintf(c->request, sizeof(c->request), "conversation %d of %d", i + 1, count);
        c->client = yak_client_new(host, port, 0, 0, NULL, NULL);
        if (!c->client) {
            c->failed = 1;
            c->stage = DONE;
            continue;
        }
        c->client->version = YAK_VERSION_1_1;
        yak_client_set_timeout(c->client, 5);
        advance(c, yak_client_connect_start(c->client));
    }

    long long next_tick = now_ms() + 100;
    int ticks = 0;
    for (;;) {
        /* Gather what every pending operation waits for, and the nearest deadline. */
        int n = 0, wait = -1;
        for (int i = 0; i < count; i++) {
            if (convs[i].stage == DONE)
                continue;
            const int ms = yak_client_pollfd(convs[i].client, &pfds[n]);
            if (ms >= 0 && (wait < 0 || ms < wait))
                wait = ms;
            pfds[n].revents = 0;
            owner[n++] = i;
        }
        if (n == 0)
            break;
        const long long tick_in = next_tick - now_ms();
        if (wait < 0 || tick_in < wait)
            wait = tick_in > 0 ? (int)tick_in : 0;

        if (poll(pfds, (nfds_t)n, wait) < 0 && errno != EINTR)
            return 1;
        if (now_ms() >= next_tick) {
            ticks++;
            next_tick += 100;
        }
        for (int k = 0; k < n; k++) {
            struct conversation *c = &convs[owner[k]];
            struct pollfd again;
            /* Step on readiness, or with 0 once the wait's time-out is due. */
            if (pfds[k].revents || yak_client_pollfd(c->client, &again) == 0)
                advance(c, yak_client_step(c->client, pfds[k].revents));
        }
    }

    int failures = 0;
    for (int i = 0; i < count; i++) {
        struct conversation *c = &convs[i];
        printf("conversation %d: %s\n", i + 1, c->failed ? "failed" : "echoed");
        failures += c->failed;
        if (c->client)
            yak_client_free(c->client);
    }
    printf("poll: %d conversations, %d ticks of the loop's timer on the way\n", count, ticks);
    free(owner);
    free(pfds);
    free(convs);
    log_close();
    printf("example poll: %s\n", failures ? "failed" : "ok");
    return failures ? 1 : 0;
}
