// SPDX-License-Identifier: MIT
// YAK request transfer: one request pushed from a source in chunks, its reply
// pulled into a sink, both straight through the client's packet buffer.
#include <poll.h>
#include <stdint.h>
#include <zlib.h>

#include "client-io/file_checksum.h"
#include "client-io/reply_check.h"
#include "ops.h"
#include "packet.h"
#include "text.h"
#include "transport.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

// Step names shown in the info lines; the work is split into helpers, the
// names stay those of the steps.
constexpr const char *kSendrecv = "yak_client_sendrecv";
constexpr const char *kPrepare = "yak_client_prepare_request";
// The most of a file source's checksum one step reads.
constexpr int64_t kChecksumSlice = 1 << 20;

uint8_t *payload_area(YakClient *self)
{
    return yak_packet_bytes(&self->packet) + yak_payload_offset(self->version);
}

int yak_client_prepare_request(YakClient *self, ClientSource *src, uint32_t chunk)
{
    Text text;
    if (yak_version_known(self->version)) {
        if (client_source_read(src, payload_area(self), static_cast<int>(self->sent),
                               static_cast<int>(chunk)) < 0) {
            note_failure(YAKV2_ERR_SOURCE);
            log_error("Error: client_source_read");
            return -1;
        }
        if (self->version == YAK_VERSION_1_0)
            log_info("Info: %s %d : pPayloadV1 %s \r\n", kPrepare, __LINE__,
                     render_text(text, payload_area(self), chunk));
    }
    log_info("Info: %s %d : self->opcode = 0x%x\r\n", kPrepare, __LINE__, self->opcode);
    yak_client_prepare_general_request(self, static_cast<int>(chunk));
    if (self->version == YAK_VERSION_1_1) {
        YAK_BUSINESS_HDR *bh = &self->packet.business_hdr;
        bh->flags = YAK_FLAG_PUSH;
        bh->total_size = self->insize;
        bh->checksum = self->incrc;
        bh->cursor = self->sent;
        log_info("Info: %s %d : pkt->business_hdr.total_size = %d, pkt->payload = %s\r\n", kPrepare,
                 __LINE__, static_cast<int>(bh->total_size),
                 render_text(text, self->packet.payload, chunk));
    }
    return 0;
}

// The reply of a YAKv1.0 request: one packet, no cursor and no checksum.
int recv_v10_reply(YakClient *self, ClientSink *snk)
{
    // A control packet is only 4 bytes: its size field was never received.
    if (self->packet.ctrl_hdr.code != YAK_CODE_BUSINESS) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received YAKv1.0 reply with control code %.2X instead of a business "
                  "packet",
                  self->packet.ctrl_hdr.code);
        return -1;
    }
    self->outsize =
        static_cast<uint32_t>(yak_packet_get_payload_size(&self->packet, self->version));
    if (client_sink_write(snk, payload_area(self), 0, static_cast<int>(self->outsize)) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_write");
        return -1;
    }
    Text text;
    log_info("Info: %s %d receive len = %d, receive buf = %s\r\n", kSendrecv, __LINE__,
             static_cast<int>(self->outsize), render_text(text, payload_area(self), self->outsize));
    // As after a YAKv1.1 reply, the sink must hold the reply and nothing else.
    if (!sink_holds_reply(snk, payload_area(self), static_cast<int>(self->outsize)))
        return -1;
    return static_cast<int>(self->outsize);
}

// How far a YAKv1.1 reply has come. A sink without a checksum step (a dummy
// one) cannot tell what it got: the announced bytes are summed here as they
// pass instead.
struct ReplySum {
    bool summed_here;
    uint32_t passed_crc;
};
// What pull_reply() gives while chunks of the reply are still due.
constexpr int kMoreDue = -2;

// The reply's chunk at hand, handed to the sink; once the reply is whole,
// its checksum checked. Returns the reply's size, kMoreDue, or -1.
int pull_reply(YakClient *self, ClientSink *snk, ReplySum *sum)
{
    const YAK_BUSINESS_HDR *bh = &self->packet.business_hdr;
    const int n = yak_packet_get_payload_size(&self->packet, self->version);
    if (n == 0) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received YAK packet with payload size of 0");
        return -1;
    }
    if (self->cursor != bh->cursor) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Transaction cursor mismatched (%d != %d)", static_cast<int>(self->cursor),
                  static_cast<int>(bh->cursor));
        return -1;
    }
    const uint32_t at = self->cursor;
    self->cursor = at + static_cast<uint32_t>(n);
    if (client_sink_write(snk, self->packet.payload, static_cast<int>(at), n) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_write");
        return -1;
    }
    if (sum->summed_here) {
        const uint32_t counted = self->outsize - at < static_cast<uint32_t>(n)
                                     ? self->outsize - at
                                     : static_cast<uint32_t>(n);
        sum->passed_crc =
            static_cast<uint32_t>(crc32(sum->passed_crc, self->packet.payload, counted));
    }
    if (self->cursor < self->outsize)
        return kMoreDue;
    uint32_t crc = sum->passed_crc; // what a sink's own step replaces
    if (client_sink_calc_checksum(snk, &crc, static_cast<int>(self->outsize)) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_calc_checksum");
        return -1;
    }
    if (self->outcrc != crc) {
        note_failure(YAKV2_ERR_CHECKSUM);
        log_error("Error: Checksum mismatched (%.8X != %.8X)", self->outcrc, crc);
        return -1;
    }
    return static_cast<int>(self->outsize);
}

// The chunks after the first, each pulled.
Task pull_reply(YakClient *self, ClientSink *snk, ReplySum sum)
{
    for (;;) {
        if (co_await yak_client_pull(self) < 0) {
            log_error("Error: yak_client_pull return -1");
            co_return -1;
        }
        const int rc = pull_reply(self, snk, &sum);
        if (rc != kMoreDue)
            co_return rc;
    }
}

// YAKv1.1 reply phase, from the first reply chunk at hand. A reply of one
// chunk ends here, with no frame; the chunks of a longer one are pulled by
// the Task above.
Task pull_reply(YakClient *self, ClientSink *snk)
{
    const YAK_BUSINESS_HDR *bh = &self->packet.business_hdr;
    self->outsize = bh->total_size;
    self->outcrc = bh->checksum;
    if (self->outsize == 0) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Server replied nothing");
        return Task::ready(-1);
    }
    // The result is an int; a larger announcement could never be returned.
    if (self->outsize > INT32_MAX) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Server announced a reply of %u bytes, more than a request can return",
                  self->outsize);
        return Task::ready(-1);
    }
    log_info("Info: %s %d call yak_packet_get_payload_size\r\n", kSendrecv, __LINE__);
    ReplySum sum = {snk->calc_checksum == nullptr, 0};
    const int rc = pull_reply(self, snk, &sum);
    if (rc != kMoreDue)
        return Task::ready(rc);
    return pull_reply(self, snk, sum);
}

// The CRC-32 of the library's file source into incrc, a slice at a time:
// a step driven by the caller's loop returns between slices (a wait on the
// transport's descriptor that ends at once), so that no call reads more
// than a slice; a blocking call, or one on a client with no transport open
// (its first send will fail), sums on, the same bytes in the same order.
Task file_checksum(YakClient *self, ClientSource *src)
{
    yak_step(self, "request: checksum");
    FileChecksum sum;
    for (;;) {
        const int rc = file_source_checksum_slice(src, sum, kChecksumSlice);
        if (rc < 0)
            co_return -1;
        if (rc > 0)
            break;
        if (yak_overdue(self))
            co_return -1;
        const int fd = yak_transport_fd(self);
        if (!yak_state(self)->blocking && fd >= 0)
            co_await YakWait{self, fd, POLLOUT, yak_now_ms(), "between slices"};
        co_await YakCheckpoint{self};
    }
    self->incrc = sum.crc;
    co_return 0;
}

// The info line of a packet received, whatever it is.
void log_received(const YakClient *self)
{
    Text text;
    log_info("Info: [OXBOW] payload is = %s \n",
             yak_client_payload_text(text, &self->packet, yak_client_received_size(self)));
}

Task yak_client_sendrecv(YakClient *self, ClientSource *src, ClientSink *snk)
{
    const int size = client_source_getsize(src);
    // A failed size would read as 4 GiB and send the checksum step reading
    // a device for ever.
    if (size < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_getsize");
        co_return -1;
    }
    self->insize = static_cast<uint32_t>(size);
    // YAKv1.0 carries one packet: a longer request cannot be sent whole.
    if (self->version == YAK_VERSION_1_0 && self->insize > YAK_MAX_PAYLOAD) {
        note_failure(YAKV2_ERR_USAGE);
        log_error("Error: YAKv1.0 request of %u bytes does not fit one packet (at most %d bytes)",
                  self->insize, YAK_MAX_PAYLOAD);
        co_return -1;
    }
    // The CRC-32 of nothing, for sources that have no checksum step. Any
    // source but the library's file source sums at once, with no frame.
    self->incrc = 0;
    int summed;
    if (is_file_source(src))
        summed = co_await file_checksum(self, src);
    else
        summed = client_source_calc_checksum(src, &self->incrc);
    if (summed < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_calc_checksum");
        co_return -1;
    }
    self->sent = 0;
    self->cursor = 0;
    for (;;) {
        const uint32_t left = self->insize - self->sent;
        const uint32_t chunk = left < YAK_MAX_PAYLOAD ? left : YAK_MAX_PAYLOAD;
        if (yak_client_prepare_request(self, src, chunk) < 0) {
            log_error("Error: yak_client_prepare_request return -1");
            co_return -1;
        }
        yak_step(self, "request: push");
        if (co_await yak_client_send_packet(self) < 0) {
            log_error("Error: yak_client_send_packet return -1");
            co_return -1;
        }
        log_info("Info: %s %d call yak_client_recv_packet\r\n", kSendrecv, __LINE__);
        yak_step(self, "request: push reply");
        if (co_await yak_client_recv_packet(self) < 0) {
            log_error("Error: yak_client_recv_packet return -1");
            co_return -1;
        }
        log_received(self);
        if (!yak_version_known(self->version)) {
            note_failure(YAKV2_ERR_USAGE);
            log_error("Error: Unknow YAK version: 0x%x\r\n", self->version);
            co_return -1;
        }
        if (self->version == YAK_VERSION_1_0)
            co_return recv_v10_reply(self, snk);
        const int flag_push = yak_client_check_packet(self);
        log_info("Info: %s %d flag_push = %d\r\n", kSendrecv, __LINE__, flag_push);
        if (flag_push < 0) {
            log_error("Error: yak_client_check_packet return -1");
            co_return -1;
        }
        if (flag_push == 0) {
            if (self->sent + chunk >= self->insize) {
                self->sent = self->insize;
                co_return co_await pull_reply(self, snk);
            }
            note_failure(YAKV2_ERR_PROTOCOL);
            log_error(
                "Error: Server replied YAK packet with PULL flag before it received all data");
            co_return -1;
        }
        const uint32_t acked = self->packet.business_hdr.cursor;
        if (acked != self->sent + chunk) {
            note_failure(YAKV2_ERR_PROTOCOL);
            log_error("Error: %d bytes was sent, but server received %d",
                      static_cast<int>(self->sent + chunk), static_cast<int>(acked));
            co_return -1;
        }
        self->sent += chunk;
        log_info("Info: %s %d self->sent = %d, self->insize = %d\r\n", kSendrecv, __LINE__,
                 static_cast<int>(self->sent), static_cast<int>(self->insize));
        if (self->sent < self->insize)
            continue;
        // Every byte is acknowledged, yet with PUSH: the peer wants the
        // first reply chunk pulled. Nothing has failed (a peer may end the
        // push phase so every time) and the request goes on and usually
        // succeeds, but the line below is logged at error level all the same.
        {
            const ErrorScope not_a_failure(nullptr);
            log_error("Error: elf->sent >= self->insize, break");
        }
        if (co_await yak_client_pull(self) < 0) {
            log_error("Error: yak_client_pull return -1");
            co_return -1;
        }
        co_return co_await pull_reply(self, snk);
    }
}

} // namespace

// The source and sink of a request, closed if the request is abandoned
// with them open (a request that ends closes them itself, with its lines).
class OpenEnds
{
  public:
    OpenEnds(ClientSource *src, ClientSink *snk) : src_(src), snk_(snk) {}
    ~OpenEnds()
    {
        if (snk_)
            (void)client_sink_close(snk_);
        if (src_)
            (void)client_source_close(src_);
    }
    OpenEnds(const OpenEnds &) = delete;
    OpenEnds &operator=(const OpenEnds &) = delete;
    ClientSource *src_;
    ClientSink *snk_;
};

Task ops::yak_client_request(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    self->opcode = opcode;
    log_info("Info: %s %d : self->opcode = 0x%x\r\n", "yak_client_request", __LINE__, opcode);
    self->tid = static_cast<uint16_t>(self->tid + 1);
    if (client_source_open(src) < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_open");
        co_return -1;
    }
    OpenEnds ends(src, nullptr);
    int result;
    if (client_sink_open(snk) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_open");
        result = -1;
    } else {
        ends.snk_ = snk;
        result = co_await yakv2::yak_client_sendrecv(self, src, snk);
        ends.snk_ = nullptr;
        if (client_sink_close(snk) < 0) {
            note_failure(YAKV2_ERR_SINK);
            log_error("Error: client_sink_close");
            result = -1;
        }
    }
    ends.src_ = nullptr;
    if (client_source_close(src) < 0) {
        note_failure(YAKV2_ERR_SOURCE);
        log_error("Error: client_source_close");
        result = -1;
    }
    co_return result;
}

} // namespace yakv2
