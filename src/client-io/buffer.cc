// SPDX-License-Identifier: MIT
// Memory-buffer and dummy endpoints.
#include <string.h>
#include <zlib.h>

#include "yakv2/client-io.h"
#include "client-io/reply_check.h"
#include "trace.h"

namespace
{

// The cast is valid only while `base` sits at the very start of ClientSourceBuffer, so that both
// pointers share one address.
ClientSourceBuffer *as_buffer(ClientSource *src)
{
    return reinterpret_cast<ClientSourceBuffer *>(src);
}

ClientSinkBuffer *as_buffer(ClientSink *snk)
{
    return reinterpret_cast<ClientSinkBuffer *>(snk);
}

// Offsets and lengths are never negative from the clients; anything else is refused.
bool fits(int offset, int len, int size)
{
    // Summed in 64 bits because the int sum could overflow: offset 2147483647 with len 1 gives
    // 2147483648 and is refused. A zero len at offset == size still fits, while a negative size
    // refuses everything.
    return offset >= 0 && len >= 0 && static_cast<int64_t>(offset) + len <= size;
}

int client_source_buffer_getsize(ClientSource *src)
{
    return as_buffer(src)->size;
}

int client_source_buffer_read(ClientSource *src, void *buf, int offset, int len)
{
    ClientSourceBuffer *self = as_buffer(src);
    // An empty source reports success whatever range is asked for, and leaves buf untouched.
    if (self->size == 0)
        return 0;
    if (!fits(offset, len, self->size)) {
        log_error("Error: Source buffer size is too small");
        return -1;
    }
    // memcpy must not be given a null pointer even for zero bytes, so an empty copy is skipped.
    if (len > 0)
        memcpy(buf, self->data + offset, static_cast<size_t>(len));
    return 0;
}

int client_source_buffer_calc_checksum(ClientSource *src, uint32_t *crc)
{
    ClientSourceBuffer *self = as_buffer(src);
    // Success without writing *crc: the value the caller put there stands.
    if (self->size == 0)
        return 0;
    // A negative size would become a huge unsigned length in the cast below.
    if (self->size < 0) {
        log_error("Error: Source buffer size is too small");
        return -1;
    }
    *crc = static_cast<uint32_t>(crc32(0L, self->data, static_cast<uInt>(self->size)));
    return 0;
}

int client_sink_buffer_write(ClientSink *snk, const void *data, int offset, int len)
{
    ClientSinkBuffer *self = as_buffer(snk);
    if (!fits(offset, len, self->size)) {
        log_error("Error: Sink buffer size is too small");
        return -1;
    }
    if (len > 0)
        memcpy(self->data + offset, data, static_cast<size_t>(len));
    return 0;
}

int client_sink_buffer_calc_checksum(ClientSink *snk, uint32_t *crc, int size)
{
    ClientSinkBuffer *self = as_buffer(snk);
    // Only the first `size` bytes are summed, so a 40-byte reply in a 100-byte buffer is checked
    // without its unused tail.
    if (!fits(0, size, self->size)) {
        log_error("Error: Sink buffer size is too small");
        return -1;
    }
    *crc = static_cast<uint32_t>(crc32(0L, self->data, static_cast<uInt>(size)));
    return 0;
}

} // namespace

bool yakv2::sink_is_memory(const ClientSink *snk)
{
    // Both callbacks must match: a sink with either one replaced is not taken for plain memory and
    // gets the full check.
    return snk->write == client_sink_buffer_write &&
           snk->calc_checksum == client_sink_buffer_calc_checksum;
}

extern "C" {

void client_source_buffer_init(ClientSourceBuffer *self, const void *data, int size)
{
    // Only the pointer is kept, so the caller's memory must outlive the endpoint.
    self->data = static_cast<const uint8_t *>(data);
    self->size = size;
    self->base.open = nullptr;
    self->base.close = nullptr;
    self->base.getsize = client_source_buffer_getsize;
    self->base.read = client_source_buffer_read;
    self->base.calc_checksum = client_source_buffer_calc_checksum;
}

void client_sink_buffer_init(ClientSinkBuffer *self, void *data, int size)
{
    self->data = static_cast<uint8_t *>(data);
    self->size = size;
    self->base.open = nullptr;
    self->base.close = nullptr;
    self->base.write = client_sink_buffer_write;
    self->base.calc_checksum = client_sink_buffer_calc_checksum;
}

void client_source_dummy_init(ClientSource *self)
{
    memset(self, 0, sizeof(*self));
}

void client_sink_dummy_init(ClientSink *self)
{
    memset(self, 0, sizeof(*self));
}

} // extern "C"
