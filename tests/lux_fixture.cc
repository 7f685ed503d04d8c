// SPDX-License-Identifier: MIT
#include "lux_fixture.h"

#include <stdlib.h>
#include <string.h>

namespace yakv2_test
{

// The assertion returns from this function only, so a caller carries on after a failed command,
// with the test already marked as failed.
void lux_shell(const std::string &command)
{
    const int rc = system((command + " 2>&1").c_str());
    ASSERT_EQ(rc, 0) << command;
}

// The callbacks get only the base pointer and cast it back to the whole object. That needs `buf`
// to stay the first member, with `base` at its start.
RecordingSource::RecordingSource(const std::vector<uint8_t> &data)
{
    client_source_buffer_init(&buf, data.data(), static_cast<int>(data.size()));
    buf.base.open = [](ClientSource *src) {
        ++reinterpret_cast<RecordingSource *>(src)->opens;
        return 0;
    };
    buf.base.close = [](ClientSource *src) {
        auto *self = reinterpret_cast<RecordingSource *>(src);
        ++self->closes;
        return self->close_result;
    };
}

// The sink writes into `data`, so `data` must not be resized afterwards. The result fields are
// read at call time and can be set after construction.
RecordingSink::RecordingSink(size_t capacity, uint8_t fill) : data(capacity, fill)
{
    client_sink_buffer_init(&buf, data.data(), static_cast<int>(data.size()));
    buf.base.open = [](ClientSink *snk) {
        auto *self = reinterpret_cast<RecordingSink *>(snk);
        ++self->opens;
        return self->open_result;
    };
    buf.base.close = [](ClientSink *snk) {
        auto *self = reinterpret_cast<RecordingSink *>(snk);
        ++self->closes;
        return self->close_result;
    };
    // A lambda used as a plain function pointer cannot capture, so the original function is kept
    // in a static, saved before the next statement replaces it.
    static auto *const buffer_write = buf.base.write;
    buf.base.write = [](ClientSink *snk, const void *d, int offset, int len) {
        ++reinterpret_cast<RecordingSink *>(snk)->writes;
        return buffer_write(snk, d, offset, len);
    };
    static auto *const buffer_checksum = buf.base.calc_checksum;
    buf.base.calc_checksum = [](ClientSink *snk, uint32_t *crc, int size) {
        auto *self = reinterpret_cast<RecordingSink *>(snk);
        if (self->checksum_result < 0)
            return self->checksum_result;
        const int rc = buffer_checksum(snk, crc, size);
        // The real checksum with its lowest bit flipped, so it never matches.
        if (self->checksum_lies)
            *crc ^= 1;
        return rc;
    };
}

int lux_send(LuxClient *client, uint16_t opcode, const std::vector<uint8_t> &payload)
{
    ClientSourceBuffer src;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    return lux_client_send_request(client, opcode, &src.base);
}

int lux_recv(LuxClient *client, uint16_t opcode, std::vector<uint8_t> *out)
{
    std::vector<uint8_t> buf(LUX_MAX_PAYLOAD);
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, buf.data(), static_cast<int>(buf.size()));
    const int n = lux_client_recv_reply(client, opcode, &snk.base);
    // A failed receive returns -1 and empties `out`, so no earlier payload lingers there.
    if (out != nullptr)
        out->assign(buf.begin(), buf.begin() + (n > 0 ? n : 0));
    return n;
}

std::string lux_addr_text(const sockaddr_in &addr)
{
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string lux_peer_text(const LuxClient *client)
{
    // Family and length are both checked before the storage is read as an IPv4 address.
    if (client->packet.addr.ss_family != AF_INET || client->packet.addrlen != sizeof(sockaddr_in))
        return "not an IPv4 peer";
    sockaddr_in in;
    memcpy(&in, &client->packet.addr, sizeof(in));
    return lux_addr_text(in);
}

std::vector<uint8_t> lux_pattern(size_t size)
{
    std::vector<uint8_t> out(size);
    // Gives 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at 37. Neighbours differ, so
    // shifted data shows; the pattern repeats after 256 bytes.
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

} // namespace yakv2_test
