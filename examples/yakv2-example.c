/*
 * A small tour of the library: logging, a memory payload copied into a file
 * through the endpoint interface, and its checksum on both sides.
 *
 *   yakv2-example [OUTPUT-FILE]
 */
#include <stdio.h>
#include <string.h>

#include <yakv2/client-io.h>
#include <yakv2/log.h>

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "yakv2-example.out";
    static const char payload[] = "hello from libyakv2";
    const int size = (int)strlen(payload);

    log_open("yakv2-example", 0);

    ClientSourceBuffer src;
    ClientSinkFile snk;
    client_source_buffer_init(&src, payload, size);
    client_sink_file_init(&snk, path);

    uint32_t src_crc = 0, snk_crc = 0;
    char chunk[8];
    int rc = -1;
    if (client_source_open(&src.base) < 0 || client_sink_open(&snk.base) < 0)
        goto out;
    for (int at = 0; at < size; at += (int)sizeof(chunk)) {
        int n = size - at < (int)sizeof(chunk) ? size - at : (int)sizeof(chunk);
        if (client_source_read(&src.base, chunk, at, n) < 0 ||
            client_sink_write(&snk.base, chunk, at, n) < 0)
            goto close;
    }
    if (client_source_calc_checksum(&src.base, &src_crc) < 0 ||
        client_sink_calc_checksum(&snk.base, &snk_crc, size) < 0)
        goto close;
    log_info("Info: copied %d bytes to %s, crc %08x / %08x", size, path, src_crc, snk_crc);
    print_buffer(payload, size);
    rc = src_crc == snk_crc ? 0 : -1;
close:
    if (client_sink_close(&snk.base) < 0)
        rc = -1;
    client_source_close(&src.base);
out:
    log_close();
    printf("%s\n", rc == 0 ? "example: ok" : "example: failed");
    return rc == 0 ? 0 : 1;
}
