/*
 * The C side of bench/python_request.py: over one connection to yak-peer
 * at 127.0.0.1:PORT, one request of SIZE bytes through the library's memory
 * endpoints for each line read from standard input, with the trace off;
 * writes the seconds each took, a line each.
 *
 *   python_request PORT SIZE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yakv2/log.h>
#include <yakv2/yak/client.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int size = atoi(argv[2]);
    yakv2_set_trace(0);
    unsigned char *request = malloc((size_t)size);
    unsigned char *reply = malloc((size_t)size);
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
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, request, size);
        client_sink_buffer_init(&snk, reply, size);
        const double t0 = now();
        const int n = yak_client_request(c, 0x10, &src.base, &snk.base);
        const double t1 = now();
        if (n != size || memcmp(request, reply, (size_t)size) != 0)
            return 1;
        printf("%.6f\n", t1 - t0);
        fflush(stdout);
    }
    yak_client_disconnect(c);
    yak_client_free(c);
    free(request);
    free(reply);
    return 0;
}
