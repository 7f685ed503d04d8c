/* SPDX-License-Identifier: MIT */
/*
 * lux-drain: sends one LUX request to an address (a broadcast address on the
 * segment test bed) and drains the replies with lux_client_recv_reply until
 * the time-out, through the public interface only.
 *
 *   lux-drain ADDRESS PAYLOAD_SIZE [TIMEOUT_S]
 *
 * Prints one line: "replies R refused F drain_ms D", where R counts replies
 * that carried the request's payload back, F the other receptions that
 * failed before the time-out, and D the milliseconds from the request to the
 * last reply. Exits 0 once the drain has run, 1 when it could not start.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yakv2/lux/client.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: lux-drain ADDRESS PAYLOAD_SIZE [TIMEOUT_S]\n");
        return 2;
    }
    const int size = atoi(argv[2]);
    if (size < 0 || size > LUX_MAX_PAYLOAD) {
        fprintf(stderr, "lux-drain: payload size %d is outside 0..%d\n", size, LUX_MAX_PAYLOAD);
        return 2;
    }
    static uint8_t request[LUX_MAX_PAYLOAD];
    static uint8_t reply[LUX_MAX_PAYLOAD];
    for (int i = 0; i < size; i++)
        request[i] = (uint8_t)(i * 31 + 7);

    LuxClient *client = lux_client_new(argv[1], NULL);
    if (client == NULL)
        return 1;
    client->timeout = argc == 4 ? atoi(argv[3]) : 1;

    ClientSourceBuffer src;
    client_source_buffer_init(&src, request, size);
    const double start = now_ms();
    if (lux_client_send_request(client, 0x51, &src.base) < 0) {
        lux_client_free(client);
        return 1;
    }
    int replies = 0, refused = 0;
    double last = start;
    for (;;) {
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, reply, sizeof(reply));
        client->status = 0; /* to tell the time-out from other failures */
        const int n = lux_client_recv_reply(client, 0x51, &snk.base);
        if (n < 0 && client->status == LUX_STATUS_TIMEOUT)
            break;
        if (n == size && memcmp(reply, request, (size_t)size) == 0) {
            replies++;
            last = now_ms();
        } else {
            refused++;
        }
    }
    printf("replies %d refused %d drain_ms %.1f\n", replies, refused, last - start);
    lux_client_free(client);
    return 0;
}
