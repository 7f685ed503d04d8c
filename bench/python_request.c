/* SPDX-License-Identifier: MIT */
/*
 * The C side of bench/python_request.py: over one connection to yak-peer
 * at 127.0.0.1:PORT, for each line N read from standard input, N requests
 * of SIZE bytes through the library's memory endpoints (one reply buffer,
 * reused), with the trace off; writes the seconds the N took, in
 * wall-clock time and in the thread's CPU time, and the last reply's size,
 * a line each.
 *
 *   python_request PORT SIZE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yakv2/log.h>
#include <yakv2/yak/client.h>

static double now(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int size = atoi(argv[2]);
    /* An empty request has a reply of its own size; room for a small one. */
    const int cap = size > 64 ? size : 64;
    yakv2_set_trace(0);
    unsigned char *request = malloc((size_t)cap);
    unsigned char *reply = malloc((size_t)cap);
    if (!request || !reply)
        return 1;
    for (int i = 0; i < size; i++)
        request[i] = (unsigned char)(i * 7 + 3);
    YakClient *c = yak_client_new("127.0.0.1", argv[1], 0, 0, NULL, NULL);
    if (!c)
        return 1;
    c->version = YAK_VERSION_1_1;
    if (yak_client_connect(c) < 0)
        return 1;
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        const long count = atol(line);
        int n = 0;
        const double t0 = now(CLOCK_MONOTONIC);
        const double c0 = now(CLOCK_THREAD_CPUTIME_ID);
        for (long k = 0; k < count; k++) {
            ClientSourceBuffer src;
            ClientSinkBuffer snk;
            client_source_buffer_init(&src, request, size);
            client_sink_buffer_init(&snk, reply, cap);
            n = yak_client_request(c, 0x10, &src.base, &snk.base);
            if (n < 0 || (size > 0 && (n != size || memcmp(request, reply, (size_t)size) != 0)))
                return 1;
        }
        const double t1 = now(CLOCK_MONOTONIC);
        const double c1 = now(CLOCK_THREAD_CPUTIME_ID);
        printf("%.6f %.6f %d\n", t1 - t0, c1 - c0, n);
        fflush(stdout);
    }
    yak_client_disconnect(c);
    yak_client_free(c);
    free(request);
    free(reply);
    return 0;
}
