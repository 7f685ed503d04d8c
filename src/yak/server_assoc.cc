// SPDX-License-Identifier: MIT
// One association of the YAK server: the association handshake, the
// packets as they arrive (checked before anything is believed), and the
// request's chunks into the handler's sink. The answers are built in
// server_reply.cc.
//
// What a client says is never a reason to allocate: before the association
// a packet's bytes are read into the record itself; an associated client's
// packet is read into one buffer from the pool (a packet that has arrived
// whole in one receive), which goes back at once unless a business packet
// whose size fits the buffer is arriving in it. Bytes of the next packets
// read with it wait in a second buffer of the pool until they are taken.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include "client-io/reply_check.h"
#include "server_internal.h"
#include "trace.h"
#include "wire.h"

namespace yakv2
{

namespace
{

// A client whose bytes cannot be trusted any more: the association ends.
void bad(YakServerAssoc *a, const char *why)
{
    log_warning("Warning: association %u: %s: closed", a->req.association, why);
    server_close_assoc(a);
}

// Sends a 4-byte control packet; false when the association closed.
bool send_control(YakServerAssoc *a, uint8_t minor, uint8_t code)
{
    a->ctl[0] = 1;
    a->ctl[1] = minor;
    a->ctl[2] = code;
    a->ctl[3] = 0;
    a->out = a->ctl;
    a->out_len = YAK_CTRL_PACKET_SIZE;
    a->out_sent = 0;
    int delay_ms;
    assoc_hook(a, false, &delay_ms);
    return assoc_send(a, delay_ms);
}

// A control packet at the head; false when the association closed.
bool on_control(YakServerAssoc *a)
{
    const uint8_t major = a->head[0];
    const uint8_t minor = a->head[1];
    const uint8_t code = a->head[2];
    a->head_have = static_cast<uint8_t>(a->head_have - YAK_CTRL_PACKET_SIZE);
    memmove(a->head, a->head + YAK_CTRL_PACKET_SIZE, a->head_have);
    switch (a->phase) {
    case AssocPhase::await_request:
        if (code != YAK_CODE_ASSOC_REQUEST)
            break;
        if (!yak_assoc_version_known(major, minor)) {
            log_warning("Warning: association %u asks for version %u.%u: refused",
                        a->req.association, major, minor);
            a->close_after_send = true;
            return send_control(a, YAK_VERSION_1_1, YAK_CODE_DISASSOC);
        }
        a->version = minor;
        a->req.version = minor;
        a->phase = AssocPhase::await_confirm;
        return send_control(a, minor, YAK_CODE_ASSOC_RESPONSE);
    case AssocPhase::await_confirm:
        if (code != YAK_CODE_ASSOC_RESPONSE || major != 1 || minor != a->version)
            break;
        a->phase = AssocPhase::ready;
        log_info("Info: association %u speaks %s", a->req.association,
                 yak_version_name(a->version));
        return true;
    case AssocPhase::ready:
        if (code != YAK_CODE_DISASSOC)
            break;
        log_info("Info: association %u disassociates", a->req.association);
        server_close_assoc(a);
        return false;
    }
    log_warning("Warning: association %u: control code %.2X out of place: closed",
                a->req.association, code);
    server_close_assoc(a);
    return false;
}

// What a request's answer needs from its first packet, before anything
// else is believed.
void note_request(YakServerAssoc *a, const YAK_PACKET *pkt)
{
    a->req.opcode = yak_opcode_reversed(pkt->business_hdr.opcode);
    a->req.business_type = pkt->business_hdr.type;
    a->req.tid = pkt->business_hdr.tid;
    a->req.payload = nullptr;
    a->notified = false;
    a->answers = 0;
}

// The request begins: its record filled, the sink handler asked. Only for
// a request within the limits: the handler may take what it announces.
void begin_request(YakServerAssoc *a, const YAK_PACKET *pkt, uint32_t total, uint32_t crc)
{
    note_request(a, pkt);
    a->req.data = nullptr;
    a->req.size = total;
    a->req_total = total;
    a->req_crc = crc;
    a->req_have = 0;
    a->req_running = 0;
    a->rq = RequestPhase::receiving;
    a->answered = false;
    a->reply_error = 0;
    a->src = nullptr;
    a->sink = nullptr;
    a->sink_given = false;
    // The token request is the client's first after the association; a
    // later opcode 1 is the service's own.
    a->own_reply = a->version == YAK_VERSION_1_1 && a->req.opcode == 1 && !a->token_sent;
    a->token_sent = a->token_sent || a->version == YAK_VERSION_1_1;
    const YakServer *s = a->server;
    if (a->own_reply || !s->handlers.sink)
        return;
    a->notified = true;
    a->sink = s->handlers.sink(s->user, &a->req);
    a->sink_given = a->sink != nullptr;
}

// The request cannot be taken: refused with `code`, the association goes on.
void refuse(YakServerAssoc *a, uint8_t code)
{
    a->rq = RequestPhase::replying;
    a->answer_result = -1;
    assoc_answer_error(a, code);
}

// Takes one chunk at the request's cursor; false when it was refused.
bool take_chunk(YakServerAssoc *a, const uint8_t *payload, uint32_t n)
{
    if (n > a->req_total - a->req_have) {
        log_warning("Warning: association %u: a chunk beyond the request's size",
                    a->req.association);
        refuse(a, YAK_SERVER_ERROR_CHUNK_OUT_OF_PLACE);
        return false;
    }
    if (a->sink_given) {
        if (a->req_have == 0 && !a->sink_open) {
            if (client_sink_open(a->sink) < 0) {
                log_error("Error: client_sink_open");
                refuse(a, YAK_SERVER_ERROR_REQUEST_STORE);
                return false;
            }
            a->sink_open = true;
        }
        if (client_sink_write(a->sink, payload, static_cast<int>(a->req_have),
                              static_cast<int>(n)) < 0) {
            log_error("Error: client_sink_write");
            refuse(a, YAK_SERVER_ERROR_REQUEST_STORE);
            return false;
        }
    } else if (!a->own_reply && (a->req_have != 0 || n != a->req_total)) {
        // Without a sink the payload is the one chunk in the packet.
        log_warning("Warning: association %u: no sink for a request of %u bytes",
                    a->req.association, a->req_total);
        refuse(a, YAK_SERVER_ERROR_REQUEST_STORE);
        return false;
    }
    a->req_running = static_cast<uint32_t>(crc32(a->req_running, payload, n));
    a->req_have += n;
    return true;
}

// The sink holds the request: its own checksum (which settles a file) and
// its close. False after the error line.
bool settle_sink(YakServerAssoc *a)
{
    if (!a->sink_given)
        return true;
    if (!a->sink_open) { // an empty request: opened here, to be what it says
        if (client_sink_open(a->sink) < 0) {
            log_error("Error: client_sink_open");
            return false;
        }
        a->sink_open = true;
    }
    bool ok = true;
    if (!sink_is_memory(a->sink) && !sink_is_file_on_device(a->sink)) {
        uint32_t crc = a->req_running;
        if (client_sink_calc_checksum(a->sink, &crc, static_cast<int>(a->req_total)) < 0) {
            log_error("Error: client_sink_calc_checksum");
            ok = false;
        } else if (crc != a->req_running) {
            log_error("Error: Checksum mismatched (%.8X != %.8X)", a->req_running, crc);
            ok = false;
        }
    }
    a->sink_open = false;
    if (client_sink_close(a->sink) < 0) {
        log_error("Error: client_sink_close");
        ok = false;
    }
    return ok;
}

// The whole request is in: checked, stored, and handed over.
void complete(YakServerAssoc *a, const uint8_t *payload)
{
    if (a->req_running != a->req_crc) {
        log_warning("Warning: association %u: request payload checksum %.8X, announced %.8X",
                    a->req.association, a->req_running, a->req_crc);
        refuse(a, YAK_SERVER_ERROR_REQUEST_CHECKSUM);
        return;
    }
    if (!settle_sink(a)) {
        refuse(a, YAK_SERVER_ERROR_REQUEST_STORE);
        return;
    }
    a->rq = RequestPhase::handler;
    if (a->own_reply) {
        client_source_buffer_init(&a->reply_buffer, a->token, YAK_TOKEN_SIZE);
        a->src = &a->reply_buffer.base;
        a->answered = true;
        assoc_start_answer(a);
        return;
    }
    YakServer *s = a->server;
    a->req.payload = a->sink_given ? nullptr : payload;
    a->notified = true;
    a->in_handler = true;
    s->handlers.request(s->user, &a->req);
    a->in_handler = false;
    a->req.payload = nullptr;
    if (a->answered) {
        assoc_start_answer(a);
        return;
    }
    // Answered later: the client waits for us, not we for it.
    server_disarm(a);
    server_watch_hangup(a);
    assoc_release_packet(a);
}

void on_push(YakServerAssoc *a, YAK_PACKET *pkt, uint32_t n)
{
    const YAK_BUSINESS_HDR &h = pkt->business_hdr;
    if (a->rq == RequestPhase::replying)
        assoc_drop_request(a); // a new request before the last reply was pulled to its end
    if (a->rq == RequestPhase::receiving && (h.tid != a->req.tid || h.total_size != a->req_total ||
                                             h.checksum != a->req_crc || h.cursor != a->req_have)) {
        log_warning("Warning: association %u: a chunk at %u of %u bytes where %u of %u were due",
                    a->req.association, h.cursor, h.total_size, a->req_have, a->req_total);
        a->req.tid = h.tid;
        refuse(a, YAK_SERVER_ERROR_CHUNK_OUT_OF_PLACE);
        return;
    }
    if (a->rq == RequestPhase::none) {
        if (h.total_size > a->server->max_request) {
            // Refused before a handler sees it: nothing is taken for it.
            note_request(a, pkt);
            log_warning("Warning: association %u: a request of %u bytes is over the limit of "
                        "%u: refused",
                        a->req.association, h.total_size, a->server->max_request);
            refuse(a, YAK_SERVER_ERROR_REQUEST_TOO_LARGE);
            return;
        }
        if (h.cursor != 0) {
            note_request(a, pkt);
            log_warning("Warning: association %u: a request begins at %u", a->req.association,
                        h.cursor);
            refuse(a, YAK_SERVER_ERROR_CHUNK_OUT_OF_PLACE);
            return;
        }
        begin_request(a, pkt, h.total_size, h.checksum);
    }
    const uint8_t *payload = yak_packet_bytes(pkt) + YAK_PAYLOAD_OFFSET_V11;
    if (!take_chunk(a, payload, n))
        return;
    if (a->req_have < a->req_total) {
        a->rq = RequestPhase::receiving;
        assoc_answer_push(a);
        return;
    }
    complete(a, payload);
}

void on_request_v10(YakServerAssoc *a, YAK_PACKET *pkt, uint32_t n)
{
    if (a->rq != RequestPhase::none)
        assoc_drop_request(a);
    if (n > a->server->max_request) {
        note_request(a, pkt);
        log_warning("Warning: association %u: a request of %u bytes is over the limit of %u: "
                    "refused",
                    a->req.association, n, a->server->max_request);
        refuse(a, YAK_SERVER_ERROR_REQUEST_TOO_LARGE);
        return;
    }
    const uint8_t *payload = yak_packet_bytes(pkt) + YAK_PAYLOAD_OFFSET_V10;
    begin_request(a, pkt, n, 0);
    if (!take_chunk(a, payload, n))
        return;
    a->req_crc = a->req_running; // YAKv1.0 carries no checksum of its own
    complete(a, payload);
}

// A business packet has arrived whole, still in wire order.
void on_business(YakServerAssoc *a)
{
    YAK_PACKET *pkt = a->pkt;
    const uint32_t len = a->pkt_need;
    a->pkt_need = 0;
    a->pkt_have = 0;
    const uint32_t crc = yak_packet_calc_checksum(pkt, static_cast<int>(len));
    yak_packet_swap(pkt, a->version);
    if (pkt->ctrl_hdr.checksum != crc) {
        bad(a, "a packet with a wrong checksum");
        return;
    }
    if (pkt->business_hdr.ver != yak_business_ver(a->version)) {
        bad(a, "a business header of another version");
        return;
    }
    const uint32_t n = static_cast<uint32_t>(yak_packet_get_payload_size(pkt, a->version));
    if (a->version == YAK_VERSION_1_0) {
        on_request_v10(a, pkt, n);
        return;
    }
    switch (pkt->business_hdr.flags) {
    case YAK_FLAG_PUSH:
        on_push(a, pkt, n);
        return;
    case YAK_FLAG_PULL:
        assoc_pull(a, pkt->business_hdr.tid, pkt->business_hdr.cursor);
        return;
    default:
        bad(a, "a packet with unknown business flags");
        return;
    }
}

// Reads into `to`; the count, 0 when nothing is there now, -1 when the
// association closed.
int take_bytes(YakServerAssoc *a, uint8_t *to, uint32_t want)
{
    for (;;) {
        const ssize_t n = recv(a->fd, to, want, 0);
        if (n > 0) {
            server_arm(a);
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n == 0 && a->head_have == 0 && a->pkt_need == 0)
            log_info("Info: association %u closed by the client", a->req.association);
        else if (n == 0)
            log_warning("Warning: association %u: the client left in the middle of a packet",
                        a->req.association);
        else
            log_warning("Warning(%m): association %u: recv", a->req.association);
        server_close_assoc(a);
        return -1;
    }
}

bool reading(const YakServerAssoc *a)
{
    return a->fd >= 0 && a->out == nullptr && a->rq != RequestPhase::handler;
}

// The size a business packet's head announces, checked against what the
// packet buffer holds; false when the association was closed for it.
bool business_size(YakServerAssoc *a, const uint8_t *head, uint32_t *need)
{
    if (a->phase != AssocPhase::ready) {
        bad(a, "a business packet before the association");
        return false;
    }
    const uint16_t size = static_cast<uint16_t>(head[4] << 8 | head[5]);
    if (size > YAK_MAX_PACKET_BODY ||
        size < static_cast<uint16_t>(yak_business_hdr_size(a->version))) {
        bad(a, "a packet size the packet buffer cannot hold");
        return false;
    }
    *need = YAK_CTRL_HDR_SIZE + size;
    return true;
}

// Keeps the bytes that came after the packet now whole, for the packets
// after it: copied into a second buffer of the pool, and the association
// put on the ready list. False when the association had to be closed.
bool keep_ahead(YakServerAssoc *a, const uint8_t *from, uint32_t n)
{
    YakServer *s = a->server;
    a->ahead = s->pool.take();
    if (!a->ahead) {
        server_close_assoc(a);
        return false;
    }
    memcpy(yak_packet_bytes(a->ahead), from, n);
    a->ahead_at = 0;
    a->ahead_end = static_cast<uint16_t>(n);
    if (!a->in_ready) {
        a->in_ready = true;
        a->next_ready = s->ready;
        s->ready = a;
    }
    return true;
}

// A first piece of a packet that does not say its size (part of a head)
// or is a control packet goes to the record's head, as before the
// association. An associated client's control packet is its last (a
// disassociation, or one out of place, which ends the association too),
// so nothing after the head's bytes is needed.
void head_takes(YakServerAssoc *a, const uint8_t *from, uint32_t n)
{
    const uint32_t kept = n < YAK_CTRL_HDR_SIZE ? n : YAK_CTRL_HDR_SIZE;
    memcpy(a->head, from, kept);
    a->head_have = static_cast<uint8_t>(kept);
}

// A packet of an associated client begins: read straight into a packet
// buffer, as much as the buffer holds, so that a packet that has arrived
// whole takes one receive. Bytes beyond it belong to the client's next
// packets and are kept aside (keep_ahead); a packet not whole yet is read
// on to its end and no further. The count read, 0 when nothing is there
// now, -1 when the association closed.
int take_first(YakServerAssoc *a)
{
    if (!a->pkt)
        a->pkt = a->server->pool.take();
    if (!a->pkt) {
        server_close_assoc(a);
        return -1;
    }
    uint8_t *bytes = yak_packet_bytes(a->pkt);
    const int n = take_bytes(a, bytes, YAK_PACKET_SIZE);
    if (n < 0)
        return -1;
    const uint32_t got = static_cast<uint32_t>(n);
    if (got >= YAK_CTRL_HDR_SIZE && bytes[2] == YAK_CODE_BUSINESS) {
        if (!business_size(a, bytes, &a->pkt_need))
            return -1;
        if (got > a->pkt_need && !keep_ahead(a, bytes + a->pkt_need, got - a->pkt_need))
            return -1;
        a->pkt_have = got < a->pkt_need ? got : a->pkt_need;
        return n;
    }
    // Nothing yet, part of a head, or a control packet: an idle client
    // holds no buffer.
    head_takes(a, bytes, got);
    assoc_release_packet(a);
    return n;
}

// The next packet begins in the bytes read ahead: as much of it as is
// there moves into the packet buffer, the rest of it (if any) comes from
// the socket. The count taken, -1 when the association closed.
int take_from_ahead(YakServerAssoc *a)
{
    const uint8_t *from = yak_packet_bytes(a->ahead) + a->ahead_at;
    const uint32_t have = static_cast<uint32_t>(a->ahead_end - a->ahead_at);
    uint32_t need = 0;
    if (have < YAK_CTRL_HDR_SIZE || from[2] != YAK_CODE_BUSINESS) {
        head_takes(a, from, have);
        assoc_drop_ahead(a);
        return static_cast<int>(have);
    }
    if (!business_size(a, from, &need))
        return -1;
    if (!a->pkt)
        a->pkt = a->server->pool.take();
    if (!a->pkt) {
        server_close_assoc(a);
        return -1;
    }
    const uint32_t n = have < need ? have : need;
    memcpy(yak_packet_bytes(a->pkt), from, n);
    a->pkt_have = n;
    a->pkt_need = need;
    a->ahead_at = static_cast<uint16_t>(a->ahead_at + n);
    if (a->ahead_at == a->ahead_end)
        assoc_drop_ahead(a);
    return static_cast<int>(n);
}

} // namespace

YakServerAssoc *assoc_new(YakServer *s, int fd, const struct sockaddr *peer, socklen_t len,
                          uint32_t id)
{
    YakServerAssoc *a = static_cast<YakServerAssoc *>(calloc(1, sizeof(YakServerAssoc)));
    if (!a) {
        log_error("Error: no memory for an association");
        return nullptr;
    }
    a->server = s;
    a->fd = fd;
    a->phase = AssocPhase::await_request;
    size_t got = 0;
    while (got < sizeof(a->token)) {
        const ssize_t n = getrandom(a->token + got, sizeof(a->token) - got, 0);
        if (n < 0 && errno != EINTR) {
            log_error("Error(%m): getrandom");
            free(a);
            return nullptr;
        }
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    memcpy(&a->peer, peer, len < sizeof(a->peer) ? len : sizeof(a->peer));
    a->req.server = s;
    a->req.token = a->token;
    a->req.peer = reinterpret_cast<const struct sockaddr *>(&a->peer);
    a->req.peer_len = len;
    a->req.association = id;
    a->next_open = s->open;
    if (s->open)
        s->open->prev_open = a;
    s->open = a;
    server_watch(a, false);
    server_arm(a);
    log_info("Info: association %u opened", id);
    return a;
}

void assoc_readable(YakServerAssoc *a)
{
    while (reading(a)) {
        if (a->pkt_need == 0 && a->head_have == 0 && a->phase == AssocPhase::ready) {
            if ((a->ahead ? take_from_ahead(a) : take_first(a)) <= 0)
                return;
            continue;
        }
        if (a->pkt_need == 0) {
            const uint8_t want =
                a->phase == AssocPhase::ready ? YAK_CTRL_HDR_SIZE : YAK_CTRL_PACKET_SIZE;
            if (a->head_have < YAK_CTRL_PACKET_SIZE ||
                (a->head[2] == YAK_CODE_BUSINESS && a->head_have < want)) {
                const int n = take_bytes(a, a->head + a->head_have, want - a->head_have);
                if (n <= 0)
                    return;
                a->head_have = static_cast<uint8_t>(a->head_have + n);
                continue;
            }
            if (a->head[2] != YAK_CODE_BUSINESS) {
                if (!on_control(a))
                    return;
                continue;
            }
            uint32_t need;
            if (!business_size(a, a->head, &need))
                return;
            if (!a->pkt)
                a->pkt = a->server->pool.take();
            if (!a->pkt) {
                server_close_assoc(a);
                return;
            }
            memcpy(a->pkt, a->head, YAK_CTRL_HDR_SIZE);
            a->head_have = 0;
            a->pkt_have = YAK_CTRL_HDR_SIZE;
            a->pkt_need = need;
        }
        if (a->pkt_have < a->pkt_need) {
            const int n =
                take_bytes(a, yak_packet_bytes(a->pkt) + a->pkt_have, a->pkt_need - a->pkt_have);
            if (n <= 0)
                return;
            a->pkt_have += static_cast<uint32_t>(n);
            continue;
        }
        on_business(a);
        // The client's next packet follows our answer, not the one before:
        // unless it came with this one, the epoll set says when it is
        // there, without a receive that finds nothing.
        if (!a->ahead)
            return;
    }
}

void server_read_ahead(YakServer *s)
{
    // Associations put on the list meanwhile wait for the next step.
    YakServerAssoc *a = s->ready;
    s->ready = nullptr;
    while (a) {
        YakServerAssoc *next = a->next_ready;
        a->in_ready = false;
        a->next_ready = nullptr;
        if (a->ahead && reading(a))
            assoc_readable(a);
        if (a->ahead && !a->in_ready) {
            a->in_ready = true;
            a->next_ready = s->ready;
            s->ready = a;
        }
        a = next;
    }
}

bool server_ahead_due(const YakServer *s)
{
    for (const YakServerAssoc *a = s->ready; a; a = a->next_ready)
        if (a->ahead && reading(a))
            return true;
    return false;
}

void assoc_drop_ahead(YakServerAssoc *a)
{
    if (!a->ahead)
        return;
    a->server->pool.give(a->ahead);
    a->ahead = nullptr;
    a->ahead_at = a->ahead_end = 0;
}

void assoc_writable(YakServerAssoc *a)
{
    if (a->out)
        assoc_flush(a);
}

bool assoc_flush(YakServerAssoc *a)
{
    while (a->out_sent < a->out_len) {
        const ssize_t n = send(a->fd, a->out + a->out_sent, a->out_len - a->out_sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            server_watch(a, true);
            return true;
        }
        if (n < 0) {
            log_warning("Warning(%m): association %u: send", a->req.association);
            server_close_assoc(a);
            return false;
        }
        a->out_sent += static_cast<uint32_t>(n);
        server_arm(a);
    }
    a->out = nullptr;
    a->out_len = a->out_sent = 0;
    server_watch(a, false);
    if (a->finish_after_send) {
        a->finish_after_send = false;
        assoc_request_over(a, a->answer_result);
    }
    if (a->close_after_send) {
        server_close_assoc(a);
        return false;
    }
    assoc_release_packet(a);
    return true;
}

void assoc_release_packet(YakServerAssoc *a)
{
    if (!a->pkt || a->pkt_need != 0 || a->out != nullptr || a->req.payload != nullptr)
        return;
    a->server->pool.give(a->pkt);
    a->pkt = nullptr;
}

void assoc_drop_request(YakServerAssoc *a)
{
    if (a->rq == RequestPhase::none)
        return;
    a->finish_after_send = false;
    assoc_request_over(a, -1);
}

} // namespace yakv2
