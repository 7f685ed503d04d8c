// SPDX-License-Identifier: MIT
#include "lux_service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "be_bytes.h"
#include "lux_bytes.h"

namespace yakv2_tools
{

LuxService::~LuxService()
{
    lux_responder_free(unicast_);
    lux_responder_free(broadcast_);
}

bool LuxService::start(const std::string &host, const std::string &port,
                       const std::string &broadcast)
{
    inet_pton(AF_INET, host.c_str(), &host_);
    // A second peer on the same unicast address is refused by the
    // responder itself; a broadcast address (-b) may be shared.
    unicast_ = lux_responder_new(host.c_str(), port.c_str(), on_request, this);
    if (!unicast_)
        return false;
    if (!broadcast.empty()) {
        broadcast_ = lux_responder_new(broadcast.c_str(), port.c_str(), on_request, this);
        if (!broadcast_)
            return false;
    }
    for (LuxResponder *r : {unicast_, broadcast_}) {
        if (!r)
            continue;
        // Late replies wait as long as the delay says, however many.
        lux_responder_set_max_pending(r, 1 << 20);
        lux_responder_set_packet_hook(r, on_packet, this);
    }
    return true;
}

int LuxService::pollfds(struct pollfd *fds) const
{
    lux_responder_pollfd(unicast_, &fds[0]);
    if (!broadcast_)
        return 1;
    lux_responder_pollfd(broadcast_, &fds[1]);
    return 2;
}

void LuxService::step(const struct pollfd *fds, int n)
{
    if (fds[0].revents)
        lux_responder_step(unicast_, fds[0].revents);
    if (n > 1 && fds[1].revents)
        lux_responder_step(broadcast_, fds[1].revents);
}

int LuxService::next_ms() const
{
    if (late_.empty())
        return -1;
    const auto left = late_.front().due - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

void LuxService::answer_due()
{
    const auto now = std::chrono::steady_clock::now();
    while (!late_.empty() && late_.front().due <= now) {
        const Late late = std::move(late_.front());
        late_.pop_front();
        answer(late.req, late.payload);
    }
}

void LuxService::answer(LuxResponderRequest *req, const std::vector<uint8_t> &payload)
{
    const std::vector<uint8_t> &bytes = options_.reply ? *options_.reply : payload;
    lux_responder_reply_buffer(req, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

void LuxService::on_request(void *user, LuxResponderRequest *req)
{
    LuxService *self = static_cast<LuxService *>(user);
    const bool broadcast = req->responder == self->broadcast_;
    // A broadcast is answered from the address the peer listens on.
    if (broadcast)
        req->local = self->host_;
    if (self->options_.fault.route_source)
        req->local.s_addr = htonl(INADDR_ANY);
    if (self->options_.print) {
        char from[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &req->peer.sin_addr, from, sizeof(from));
        printf("%s:%u opcode 0x%04x size %u%s\n", from, ntohs(req->peer.sin_port), req->opcode,
               req->size, broadcast ? " (broadcast)" : "");
        (void)fflush(stdout);
    }
    const std::vector<uint8_t> payload(req->payload, req->payload + req->size);
    if (self->options_.delay.count() == 0) {
        self->answer(req, payload);
        return;
    }
    self->late_.push_back({std::chrono::steady_clock::now() + self->options_.delay, req, payload});
}

// The error code and the faults, in the datagram's bytes: the fields first,
// the checksum over the datagram as built, then its length cut or padded.
int LuxService::on_packet(void *user, LuxResponderPacket *p)
{
    const LuxService *self = static_cast<LuxService *>(user);
    const LuxServiceFault &f = self->options_.fault;
    if (f.silent)
        return LUX_RESPONDER_PACKET_DROP;
    uint8_t *b = p->bytes;
    if (self->options_.error_code)
        b[7] = self->options_.error_code;
    if (f.opcode)
        put_be16(b + 2, *f.opcode);
    if (f.size)
        put_be16(b + 4, *f.size);
    uint32_t crc = lux_datagram_crc(b, p->length);
    if (f.bad_checksum)
        crc ^= 0x00010000u;
    put_be32(b + 12, crc);
    if (f.length != 0) {
        const uint32_t length = f.length < p->room ? f.length : p->room;
        if (length > p->length)
            memset(b + p->length, 0xA5, length - p->length);
        p->length = length;
    }
    return f.twice ? LUX_RESPONDER_PACKET_TWICE : LUX_RESPONDER_PACKET_SEND;
}

} // namespace yakv2_tools
