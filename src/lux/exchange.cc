// SPDX-License-Identifier: MIT
// One LUX exchange: a request datagram out of the client's packet buffer,
// then one datagram per reception back into the same buffer.
//
// Between calls the header is kept in host byte order and holds what the
// next request carries besides its opcode, size and checksum: the creation
// values, then those of the last accepted reply. A rejected datagram is
// undone, so neither its header nor its sender reach the next request.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <limits.h>
#include <time.h>

#include "client-io/reply_check.h"
#include "client_internal.h"
#include "fd_io.h"
#include "reply_origin.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

int lux_client_prepare_packet(LuxClient *client, uint16_t opcode, ClientSource *src)
{
    LUX_PACKET &pkt = client->packet.pkt;
    pkt.hdr.opcode = opcode;
    if (client_source_open(src) < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_open");
        return -1;
    }
    bool failed = true;
    const int size = client_source_getsize(src);
    if (size < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_getsize");
    } else if (size > LUX_MAX_PAYLOAD) {
        note_failure(YAKV2_ERR_USAGE);
        log_error("Error: Payload size > %d is not supported", LUX_MAX_PAYLOAD);
    } else if (client_source_read(src, pkt.payload, 0, size) < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_read");
    } else {
        pkt.hdr.size = static_cast<uint16_t>(size);
        failed = false;
    }
    if (client_source_close(src) < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_close");
        return -1;
    }
    return failed ? -1 : 0;
}

int lux_client_send_packet(LuxClient *client)
{
    LuxPacket &p = client->packet;
    const int len = LUX_HDR_SIZE + p.pkt.hdr.size;
    lux_hdr_swap(&p.pkt.hdr);
    p.pkt.hdr.checksum = htobe32(lux_packet_checksum(&p.pkt, len));
    lux_request_dest_set(lux_state(client));
    const ssize_t sent = sendto_retry(client->sock, &p.pkt, static_cast<size_t>(len), 0,
                                      reinterpret_cast<const sockaddr *>(&p.addr), p.addrlen);
    const int saved_errno = errno;
    // Back to host order: swapping a network-order header again would carry
    // a byte-reversed opaque8 into the next request.
    lux_hdr_swap(&p.pkt.hdr);
    if (sent < 0) {
        errno = saved_errno;
        note_failure(YAKV2_ERR_TRANSPORT);
        log_error("Error(%m): sendto");
        return -1;
    }
    if (sent < len) {
        note_failure(YAKV2_ERR_TRANSPORT);
        log_error("Error: Send fewer bytes than expected");
        return -1;
    }
    return 0;
}

// Milliseconds on the monotonic clock.
int64_t now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Receives a datagram, waiting up to the client's time-out for one; returns
// its length, or -1 after logging why. The receive itself never waits: it
// takes a datagram that is there already (on one CPU the reply is often
// there by the time the request has gone), else the socket is polled and
// the receive tried again. poll works for any descriptor number, and the
// kernel resumes it after a stop and continue, keeping its deadline, where a
// receive under SO_RCVTIMEO would fail with EINTR though no handler ran; a
// signal whose handler runs fails the wait. Readable yet empty (a datagram
// the kernel dropped as it was read) waits again, for what is left of the
// one time-out. A time-out of 0 or less looks without waiting. MSG_TRUNC
// reports the datagram's real length, so an oversized one cannot pass as
// its first 1024 bytes.
ssize_t recv_datagram(LuxClient *client, sockaddr_storage *from)
{
    const int64_t deadline = now_ms() + (client->timeout > 0 ? client->timeout * int64_t{1000} : 0);
    pollfd pfd = {client->sock, POLLIN, 0};
    for (;;) {
        socklen_t from_len = sizeof(*from);
        ssize_t got;
        do
            got = recvfrom(client->sock, &client->packet.pkt, sizeof(client->packet.pkt),
                           MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &from_len);
        while (got < 0 && errno == EINTR);
        if (got >= 0)
            return got;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            note_failure(YAKV2_ERR_TRANSPORT);
            log_error("Error(%m): recvfrom");
            return -1;
        }
        int rc;
        for (;;) {
            const int64_t left = deadline - now_ms();
            // poll takes an int of milliseconds: a longer wait goes in parts.
            const int wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
            rc = poll(&pfd, 1, wait);
            if (rc != 0 || wait >= left)
                break;
        }
        if (rc < 0) {
            note_failure(YAKV2_ERR_SYSTEM);
            log_error("Error(%m): select");
            return -1;
        }
        if (rc == 0) {
            note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
            log_warning("Warning: Receiving LUX packet exceeded timeout");
            client->status = LUX_STATUS_TIMEOUT;
            return -1;
        }
    }
}

// Receives one datagram and checks it, leaving its sender in `from`.
// Returns its length, or -1.
int lux_client_recv_packet(LuxClient *client, sockaddr_storage *from)
{
    LuxPacket &p = client->packet;
    // The peer changes only with an accepted reply, so its length is kept.
    const socklen_t peer_len = p.addrlen;
    lux_packet_init(&p);
    p.addrlen = peer_len;
    const ssize_t got = recv_datagram(client, from);
    if (got < 0)
        return -1;
    const int n = got > INT32_MAX ? INT32_MAX : static_cast<int>(got);
    if (!lux_reply_sender_ok(lux_state(client), *from))
        return -1;
    if (n < LUX_HDR_SIZE) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received LUX packet with size too small (%d)", n);
        return -1;
    }
    if (n > LUX_PACKET_SIZE) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received LUX packet with size too large (%d)", n);
        return -1;
    }
    const uint32_t crc = lux_packet_checksum(&p.pkt, n);
    lux_hdr_swap(&p.pkt.hdr);
    if (p.pkt.hdr.checksum != crc) {
        note_failure(YAKV2_ERR_CHECKSUM);
        log_error("Error: Received LUX packet with wrong checksum (%.8X != %.8X)",
                  p.pkt.hdr.checksum, crc);
        return -1;
    }
    if (n != LUX_HDR_SIZE + p.pkt.hdr.size) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received LUX packet with mismatched size");
        return -1;
    }
    if (p.pkt.hdr.error_code != 0) {
        note_peer_error(YAKV2_ERR_DETAIL_NONE, p.pkt.hdr.error_code);
        log_error("Error: Received LUX packet with error code %.2X", p.pkt.hdr.error_code);
        return -1;
    }
    return n;
}

} // namespace
} // namespace yakv2

extern "C" int lux_client_send_request(LuxClient *client, uint16_t opcode, ClientSource *src)
{
    const yakv2::LuxCall call(client);
    if (yakv2::lux_client_prepare_packet(client, opcode, src) < 0)
        return call.result(-1);
    return call.result(yakv2::lux_client_send_packet(client));
}

namespace yakv2
{
namespace
{

int recv_reply(LuxClient *client, uint16_t opcode, ClientSink *snk)
{
    LuxPacket &p = client->packet;
    const LUX_HDR kept = p.pkt.hdr;
    sockaddr_storage from;
    if (yakv2::lux_client_recv_packet(client, &from) < 0) {
        p.pkt.hdr = kept;
        return -1;
    }
    if (p.pkt.hdr.opcode != opcode) {
        note_failure(YAKV2_ERR_PROTOCOL, YAKV2_ERR_OTHER_OPCODE);
        log_warning("Warning: Received LUX packet with mismatched opcode");
        client->status = LUX_STATUS_OPCODE_MISMATCH;
        p.pkt.hdr = kept;
        return -1;
    }
    // An accepted reply names the peer of the following requests.
    p.addrlen = from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(from);
    memcpy(&p.addr, &from, p.addrlen);

    if (client_sink_open(snk) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_open");
        return -1;
    }
    const int size = p.pkt.hdr.size;
    bool written = client_sink_write(snk, p.pkt.payload, 0, size) >= 0;
    if (!written) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_write");
    } else {
        written = yakv2::sink_holds_reply(snk, p.pkt.payload, size);
    }
    if (client_sink_close(snk) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_close");
        return -1;
    }
    return written ? size : -1;
}

} // namespace
} // namespace yakv2

extern "C" int lux_client_recv_reply(LuxClient *client, uint16_t opcode, ClientSink *snk)
{
    const yakv2::LuxCall call(client);
    return call.result(yakv2::recv_reply(client, opcode, snk));
}

extern "C" int lux_client_recv_reply_nowait(LuxClient *client, uint16_t opcode, ClientSink *snk)
{
    // A look without waiting: a datagram that is there makes the reception
    // below return at once, whatever the time-out.
    pollfd pfd = {client->sock, POLLIN, 0};
    int rc;
    do
        rc = poll(&pfd, 1, 0);
    while (rc < 0 && errno == EINTR);
    if (rc == 0 || (rc > 0 && !(pfd.revents & (POLLIN | POLLERR))))
        return YAKV2_PENDING;
    return lux_client_recv_reply(client, opcode, snk);
}
