/* SPDX-License-Identifier: MIT */
/*
 * Payload endpoints. A request payload is read from a ClientSource and a
 * reply payload is written to a ClientSink. Both are tables of operation
 * slots; concrete endpoints embed the base record as their first member.
 *
 * The caller owns every endpoint, the memory it points to and the path it
 * names, and keeps them alive until the request using them has returned.
 *
 * Every operation returns 0 (or a size) on success and -1 on failure.
 * Checksums are CRC-32 (zlib's crc32 started from 0) of the payload bytes.
 *
 * A slot the caller fills (here, or a YAK client's transport slots) must
 * not throw a C++ exception or otherwise unwind through the library: it
 * reports a failure by its result. The library has no unwind tables in a
 * device build.
 */
#ifndef YAKV2_CLIENT_IO_H
#define YAKV2_CLIENT_IO_H

#include <stdint.h>

#include <yakv2/export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClientSource ClientSource;
typedef struct ClientSink ClientSink;

struct ClientSource {
    int (*open)(ClientSource *src);
    int (*close)(ClientSource *src);
    int (*getsize)(ClientSource *src);
    int (*read)(ClientSource *src, void *buf, int offset, int len);
    int (*calc_checksum)(ClientSource *src, uint32_t *crc);
};

struct ClientSink {
    int (*open)(ClientSink *snk);
    int (*close)(ClientSink *snk);
    int (*write)(ClientSink *snk, const void *data, int offset, int len);
    int (*calc_checksum)(ClientSink *snk, uint32_t *crc, int size);
};

/* Serves a payload from the caller's memory. */
typedef struct ClientSourceBuffer {
    ClientSource base;
    const uint8_t *data;
    int size;
} ClientSourceBuffer;

/* Stores a reply into the caller's memory, up to the capacity `size`. */
typedef struct ClientSinkBuffer {
    ClientSink base;
    uint8_t *data;
    int size;
} ClientSinkBuffer;

/* Streams a payload from a regular file. `size` is what getsize last gave
 * for the open file (-1 before): its checksum covers exactly those bytes. */
typedef struct ClientSourceFile {
    ClientSource base;
    const char *path;
    int fd;
    int size;
} ClientSourceFile;

/* Stores a reply into a file, created with mode 0644 (less the umask). */
typedef struct ClientSinkFile {
    ClientSink base;
    const char *path;
    int fd;
} ClientSinkFile;

static inline int client_source_open(ClientSource *src)
{
    return src->open ? src->open(src) : 0;
}

static inline int client_source_close(ClientSource *src)
{
    return src->close ? src->close(src) : 0;
}

static inline int client_source_getsize(ClientSource *src)
{
    return src->getsize ? src->getsize(src) : 0;
}

/* Without a read slot only an empty read at offset 0 succeeds. */
static inline int client_source_read(ClientSource *src, void *buf, int offset, int len)
{
    if (src->read)
        return src->read(src, buf, offset, len);
    return ((int64_t)offset + len == 0) ? 0 : -1;
}

/* Without a checksum slot *crc is left as it was. */
static inline int client_source_calc_checksum(ClientSource *src, uint32_t *crc)
{
    return src->calc_checksum ? src->calc_checksum(src, crc) : 0;
}

static inline int client_sink_open(ClientSink *snk)
{
    return snk->open ? snk->open(snk) : 0;
}

static inline int client_sink_close(ClientSink *snk)
{
    return snk->close ? snk->close(snk) : 0;
}

/* Without a write slot the bytes are dropped. */
static inline int client_sink_write(ClientSink *snk, const void *data, int offset, int len)
{
    return snk->write ? snk->write(snk, data, offset, len) : 0;
}

/* Without a checksum slot *crc is left as it was. */
static inline int client_sink_calc_checksum(ClientSink *snk, uint32_t *crc, int size)
{
    return snk->calc_checksum ? snk->calc_checksum(snk, crc, size) : 0;
}

YAKV2_EXPORT void client_source_buffer_init(ClientSourceBuffer *self, const void *data, int size);
YAKV2_EXPORT void client_sink_buffer_init(ClientSinkBuffer *self, void *data, int size);
YAKV2_EXPORT void client_source_file_init(ClientSourceFile *self, const char *path);
YAKV2_EXPORT void client_sink_file_init(ClientSinkFile *self, const char *path);
YAKV2_EXPORT void client_source_dummy_init(ClientSource *self);
YAKV2_EXPORT void client_sink_dummy_init(ClientSink *self);

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_CLIENT_IO_H */
