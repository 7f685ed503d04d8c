// SPDX-License-Identifier: MIT
// The YAK server's answers: the acknowledgement of a pushed chunk, the
// reply pulled chunk by chunk from the handler's source (every chunk with
// the whole reply's size and CRC-32, as every pushed chunk of a client
// carries the request's), YAKv1.0's one packet, error codes, and the reply
// calls a handler makes now or later.
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "server_internal.h"
#include "trace.h"
#include "wire.h"

namespace yakv2
{

namespace
{

struct Answer {
    uint8_t flags = 0;
    uint8_t error = 0;
    uint32_t checksum = 0;
    uint32_t total = 0;
    uint32_t cursor = 0;
    uint32_t payload_len = 0; // already in the packet's payload area
};

uint8_t *payload_area(YakServerAssoc *a)
{
    return yak_packet_bytes(a->pkt) + yak_payload_offset(a->version);
}

bool have_packet(YakServerAssoc *a)
{
    if (!a->pkt)
        a->pkt = a->server->pool.take();
    if (a->pkt)
        return true;
    server_close_assoc(a);
    return false;
}

// Fills the headers of an answer to the request at hand, seals it and
// sends it.
void send_answer(YakServerAssoc *a, const Answer &answer)
{
    YAK_PACKET *pkt = a->pkt;
    const uint32_t v = a->version;
    yak_ctrl_hdr_init(&pkt->ctrl_hdr, v, YAK_CODE_BUSINESS);
    pkt->ctrl_hdr.size = static_cast<uint16_t>(yak_business_hdr_size(v) + answer.payload_len);
    pkt->ctrl_hdr.reserved2 = 0;
    pkt->ctrl_hdr.error_code = 0;
    pkt->ctrl_hdr.reserved3 = 0;
    pkt->ctrl_hdr.checksum = 0;
    YAK_BUSINESS_HDR &b = pkt->business_hdr;
    b.type = a->req.business_type;
    b.ver = yak_business_ver(v);
    b.opcode = yak_opcode_reversed(a->req.opcode);
    b.error_code = answer.error;
    b.tid = a->req.tid;
    if (v == YAK_VERSION_1_0) {
        b.flags = 0;
    } else {
        b.flags = answer.flags;
        b.checksum = answer.checksum;
        b.total_size = answer.total;
        b.cursor = answer.cursor;
    }
    const int len = yak_packet_get_size(pkt, false);
    yak_packet_swap(pkt, v);
    yak_packet_set_checksum(pkt, yak_packet_calc_checksum(pkt, len));
    a->out = yak_packet_bytes(pkt);
    a->out_len = static_cast<uint32_t>(len);
    a->out_sent = 0;
    int delay_ms;
    if (assoc_hook(a, true, &delay_ms) == YAK_SERVER_PACKET_UNSENT &&
        answer.flags == YAK_FLAG_PULL_REPLY && answer.error == 0 && v == YAK_VERSION_1_1) {
        // The chunk counts as not sent: the client's pull at its cursor gets it.
        a->reply_at = answer.cursor;
        a->finish_after_send = false;
    }
    assoc_send(a, delay_ms);
}

void close_source(YakServerAssoc *a)
{
    if (!a->src_open || !a->src)
        return;
    a->src_open = false;
    if (client_source_close(a->src) < 0)
        log_error("Error: client_source_close");
}

// The next chunk of the reply, at the cursor the client has reached.
void send_chunk(YakServerAssoc *a)
{
    if (!have_packet(a))
        return;
    const uint32_t at = a->reply_at;
    const uint32_t left = a->reply_total - at;
    const uint32_t n = left < YAK_MAX_PAYLOAD ? left : YAK_MAX_PAYLOAD;
    if (n > 0 && client_source_read(a->src, payload_area(a), static_cast<int>(at),
                                    static_cast<int>(n)) < 0) {
        log_error("Error: client_source_read");
        close_source(a);
        a->answer_result = -1;
        assoc_answer_error(a, YAK_SERVER_ERROR_REPLY_SOURCE);
        return;
    }
    a->reply_at = at + n;
    // Read to the end: the request is over (and the source closed) once this
    // leaves.
    if (a->reply_at >= a->reply_total)
        a->finish_after_send = true;
    Answer answer;
    answer.flags = YAK_FLAG_PULL_REPLY;
    answer.checksum = a->reply_crc;
    answer.total = a->reply_total;
    answer.cursor = at;
    answer.payload_len = n;
    send_answer(a, answer);
}

YakServerAssoc *assoc_of(YakServerRequest *req)
{
    return reinterpret_cast<YakServerAssoc *>(reinterpret_cast<uint8_t *>(req) -
                                              offsetof(YakServerAssoc, req));
}

// The checks every reply call makes; false after its line.
bool answerable(YakServerAssoc *a, const char *call)
{
    if (a->rq != RequestPhase::handler || a->answered) {
        log_error("Error: %s: the request is not waiting for its answer", call);
        return false;
    }
    return true;
}

// A reply call made: sent now, or once the request handler returns.
int answer_now(YakServerAssoc *a)
{
    a->answered = true;
    if (a->in_handler)
        return 0;
    YakServer *s = a->server;
    // The done handler may run in here: as inside a step, it may not step
    // or free the server.
    s->in_step++;
    const bool gone = a->fd < 0;
    if (gone) {
        // The client went while the handler had the request.
        a->rq = RequestPhase::replying;
        assoc_request_over(a, -1);
    } else {
        server_watch(a, false);
        server_arm(a);
        assoc_start_answer(a);
    }
    s->in_step--;
    server_reap(s);
    return gone ? -1 : 0;
}

} // namespace

void assoc_answer_push(YakServerAssoc *a)
{
    if (!have_packet(a))
        return;
    Answer answer;
    answer.flags = YAK_FLAG_PUSH_REPLY;
    answer.cursor = a->req_have;
    send_answer(a, answer);
}

void assoc_answer_error(YakServerAssoc *a, uint8_t code)
{
    if (!have_packet(a))
        return;
    close_source(a);
    if (a->rq != RequestPhase::none)
        a->finish_after_send = true;
    Answer answer;
    answer.flags = YAK_FLAG_PULL_REPLY;
    answer.error = code;
    send_answer(a, answer);
}

void assoc_start_answer(YakServerAssoc *a)
{
    a->rq = RequestPhase::replying;
    a->answer_result = 0;
    if (a->reply_error != 0 || !a->src) {
        assoc_answer_error(a, a->reply_error ? a->reply_error : YAK_SERVER_ERROR_HANDLER);
        return;
    }
    const int bad_source = -1;
    int size = bad_source;
    uint32_t crc = 0;
    if (client_source_open(a->src) < 0) {
        log_error("Error: client_source_open");
    } else {
        a->src_open = true;
        size = client_source_getsize(a->src);
        if (size < 0) {
            log_error("Error: client_source_getsize");
        } else if (client_source_calc_checksum(a->src, &crc) < 0) {
            log_error("Error: client_source_calc_checksum");
            size = bad_source;
        }
    }
    if (size < 0) {
        a->answer_result = -1;
        assoc_answer_error(a, YAK_SERVER_ERROR_REPLY_SOURCE);
        return;
    }
    a->reply_total = static_cast<uint32_t>(size);
    a->reply_crc = crc;
    a->reply_at = 0;
    if (a->version == YAK_VERSION_1_1) {
        send_chunk(a);
        return;
    }
    if (size > YAK_MAX_PAYLOAD) {
        log_warning("Warning: association %u: a YAKv1.0 reply of %d bytes does not fit one "
                    "packet: answered with %.2X",
                    a->req.association, size, YAK_SERVER_ERROR_REPLY_TOO_LARGE);
        a->answer_result = -1;
        assoc_answer_error(a, YAK_SERVER_ERROR_REPLY_TOO_LARGE);
        return;
    }
    if (!have_packet(a))
        return;
    if (size > 0 && client_source_read(a->src, payload_area(a), 0, size) < 0) {
        log_error("Error: client_source_read");
        a->answer_result = -1;
        assoc_answer_error(a, YAK_SERVER_ERROR_REPLY_SOURCE);
        return;
    }
    close_source(a);
    a->finish_after_send = true;
    Answer answer;
    answer.payload_len = static_cast<uint32_t>(size);
    send_answer(a, answer);
}

void assoc_pull(YakServerAssoc *a, uint16_t tid, uint32_t cursor)
{
    if (a->rq != RequestPhase::replying || tid != a->req.tid || a->src == nullptr || !a->src_open) {
        log_warning("Warning: association %u: a pull without a reply to pull", a->req.association);
        const uint16_t kept = a->req.tid;
        a->req.tid = tid;
        assoc_answer_error(a, YAK_SERVER_ERROR_NO_REPLY_TO_PULL);
        a->req.tid = kept;
        return;
    }
    if (cursor != a->reply_at) {
        log_warning("Warning: association %u: a pull at %u where the reply stands at %u",
                    a->req.association, cursor, a->reply_at);
        a->answer_result = -1;
        assoc_answer_error(a, YAK_SERVER_ERROR_PULL_OUT_OF_PLACE);
        return;
    }
    send_chunk(a);
}

void assoc_request_over(YakServerAssoc *a, int result)
{
    close_source(a);
    if (a->sink_open) {
        a->sink_open = false;
        if (client_sink_close(a->sink) < 0)
            log_error("Error: client_sink_close");
    }
    const bool owed = a->notified;
    a->rq = RequestPhase::none;
    a->notified = false;
    a->src = nullptr;
    a->sink = nullptr;
    a->sink_given = false;
    YakServer *s = a->server;
    if (owed && s->handlers.done)
        s->handlers.done(s->user, &a->req, result);
}

} // namespace yakv2

using yakv2::YakServerAssoc;

extern "C" {

int yak_server_reply(YakServerRequest *req, ClientSource *src)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    YakServerAssoc *a = yakv2::assoc_of(req);
    if (!src) {
        log_error("Error: %s: no source", __func__);
        return -1;
    }
    if (!yakv2::answerable(a, __func__))
        return -1;
    a->src = src;
    a->reply_error = 0;
    return yakv2::answer_now(a);
}

int yak_server_reply_buffer(YakServerRequest *req, const void *data, uint32_t size)
{
    if (size > INT_MAX || (!data && size > 0)) {
        log_error("Error: %s: no reply of %u bytes", __func__, size);
        return -1;
    }
    YakServerAssoc *a = yakv2::assoc_of(req);
    if (!yakv2::answerable(a, __func__))
        return -1;
    client_source_buffer_init(&a->reply_buffer, data, static_cast<int>(size));
    return yak_server_reply(req, &a->reply_buffer.base);
}

int yak_server_reply_error(YakServerRequest *req, uint8_t code)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    YakServerAssoc *a = yakv2::assoc_of(req);
    if (code == 0) {
        log_error("Error: %s: error code 0 is no error", __func__);
        return -1;
    }
    if (!yakv2::answerable(a, __func__))
        return -1;
    a->src = nullptr;
    a->reply_error = code;
    return yakv2::answer_now(a);
}

} // extern "C"
