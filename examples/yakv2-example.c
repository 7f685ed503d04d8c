/* SPDX-License-Identifier: MIT */
/*
 * A small tour of the library.
 *
 *   yakv2-example files [OUTPUT-FILE]   a payload copied into a file through
 *                                       the endpoint interface, with checksums
 *   yakv2-example yak [HOST [PORT]]     one YAKv1.1 conversation: connect
 *                                       (three tries, with back-off), token,
 *                                       one request, disconnect
 *   yakv2-example lux [HOST [PORT]]     one LUX request and its reply
 *
 * HOST and PORT default to 127.0.0.1 and 20002. Every step is logged to
 * syslog and, decorated, to stderr.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <yakv2/client-io.h>
#include <yakv2/log.h>
#include <yakv2/lux/client.h>
#include <yakv2/yak/client.h>

/* Sends or copies one short text in one of three ways, chosen by the first argument. Each mode
   wraps its data in source and sink endpoints, hands their base members to the library and returns
   0 or -1, which main turns into the printed verdict and the exit status. The log is opened before
   the chosen mode runs and closed after it. */
static const char payload[] = "hello from libyakv2";

static int copy_to_file(const char *path)
{
    const int size = (int)strlen(payload);
    ClientSourceBuffer src;
    ClientSinkFile snk;
    client_source_buffer_init(&src, payload, size);
    client_sink_file_init(&snk, path);

    uint32_t src_crc = 0, snk_crc = 0;
    char chunk[8];
    /* Failure is assumed until the checksums have been compared, so each early jump to the cleanup
       labels returns -1. */
    int rc = -1;
    if (client_source_open(&src.base) < 0)
        return -1;
    /* Only the source is open at this point, so the jump skips closing the sink. */
    if (client_sink_open(&snk.base) < 0)
        goto close_source;
    /* The 19 bytes of payload go over in pieces of 8, 8 and 3 at offsets 0, 8 and 16; the last
       piece is cut to what is left. */
    for (int at = 0; at < size; at += (int)sizeof(chunk)) {
        int n = size - at < (int)sizeof(chunk) ? size - at : (int)sizeof(chunk);
        if (client_source_read(&src.base, chunk, at, n) < 0 ||
            client_sink_write(&snk.base, chunk, at, n) < 0)
            goto close_sink;
    }
    if (client_source_calc_checksum(&src.base, &src_crc) < 0 ||
        client_sink_calc_checksum(&snk.base, &snk_crc, size) < 0)
        goto close_sink;
    print_buffer(payload, size);
    printf("files: copied %d bytes to %s, crc %08x / %08x\n", size, path, src_crc, snk_crc);
    rc = src_crc == snk_crc ? 0 : -1;
close_sink:
    /* A failed close counts as a failed copy, even when the checksums matched. */
    if (client_sink_close(&snk.base) < 0)
        rc = -1;
close_source:
    if (client_source_close(&src.base) < 0)
        rc = -1;
    return rc;
}

/*
 * Connects, trying again after a failure: the client is reused, what the
 * failed try left open is closed first, and the pause doubles from 100 ms
 * up to 5 s.
 */
static int connect_with_backoff(YakClient *c, int tries)
{
    long pause_ms = 100;
    for (int i = 1;; i++) {
        if (yak_client_connect(c) == 0)
            return 0;
        if (i == tries)
            return -1;
        (void)yak_client_disconnect(c);
        struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        pause_ms = pause_ms * 2 > 5000 ? 5000 : pause_ms * 2;
    }
}

static int yak_conversation(const char *host, const char *port)
{
    YakClient *c = yak_client_new(host, port, 0, 0, NULL, NULL);
    if (!c)
        return -1;
    c->version = YAK_VERSION_1_1;
    yak_client_set_timeout(c, 5);
    int n = -1;
    if (connect_with_backoff(c, 3) == 0) {
        ClientSourceBuffer src;
        unsigned char reply[256];
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, payload, (int)strlen(payload));
        client_sink_buffer_init(&snk, reply, (int)sizeof(reply));
        n = yak_client_request(c, 0x0010, &src.base, &snk.base);
        if (n >= 0)
            printf("yak: token %02x%02x%02x%02x..., reply of %d bytes: %.*s\n", c->token[0],
                   c->token[1], c->token[2], c->token[3], n, n, (const char *)reply);
    }
    if (yak_client_disconnect(c) < 0)
        n = -1;
    yak_client_free(c);
    return n < 0 ? -1 : 0;
}

static int lux_exchange(const char *host, const char *port)
{
    LuxClient *c = lux_client_new(host, port);
    if (!c)
        return -1;
    c->timeout = 5;
    ClientSourceBuffer src;
    unsigned char reply[LUX_MAX_PAYLOAD];
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload, (int)strlen(payload));
    client_sink_buffer_init(&snk, reply, (int)sizeof(reply));
    int n = -1;
    /* The reply is awaited only if the send succeeded, under the same opcode as the request. */
    if (lux_client_send_request(c, 0x0010, &src.base) == 0)
        n = lux_client_recv_reply(c, 0x0010, &snk.base);
    if (n >= 0)
        printf("lux: reply of %d bytes: %.*s\n", n, n, (const char *)reply);
    else
        printf("lux: no reply (status %d)\n", c->status);
    /* The client is freed last, since the message above still reads its status. */
    lux_client_free(c);
    return n < 0 ? -1 : 0;
}

int main(int argc, char **argv)
{
    /* With no arguments the file copy runs, which needs no peer. Missing later arguments stay
       NULL: the file mode then picks its own output name, and the network modes pass the NULL on. */
    const char *mode = argc > 1 ? argv[1] : "files";
    const char *a = argc > 2 ? argv[2] : NULL;
    const char *b = argc > 3 ? argv[3] : NULL;
    int rc;

    log_open("yakv2-example", 0);
    if (strcmp(mode, "files") == 0) {
        rc = copy_to_file(a ? a : "yakv2-example.out");
    } else if (strcmp(mode, "yak") == 0) {
        rc = yak_conversation(a, b);
    } else if (strcmp(mode, "lux") == 0) {
        rc = lux_exchange(a, b);
    } else {
        fprintf(stderr,
                "usage: yakv2-example files [FILE] | yak [HOST [PORT]] | lux [HOST [PORT]]\n");
        rc = -1;
    }
    log_close();
    printf("example %s: %s\n", mode, rc == 0 ? "ok" : "failed");
    return rc == 0 ? 0 : 1;
}
