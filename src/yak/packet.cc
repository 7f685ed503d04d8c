// SPDX-License-Identifier: MIT
// YAK packet exchange: build, send, receive and verify single packets in the
// client's one packet buffer.
#include <endian.h>
#include <stdio.h>

#include "console.h"
#include "packet.h"
#include "text.h"
#include "transport.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

// The management console sees one trace line per business packet, whatever
// the log routing says.
void console_trace(const YakClient *self)
{
    // Far more than needed: the fixed text, two ints of at most 11 characters each, a space and
    // the newline come to 40 characters. The value snprintf returns is therefore the real length
    // and never a truncated one.
    char csMsg[1024];
    const int n = snprintf(csMsg, sizeof(csMsg), "[OXBOW Console] %d %d\n",
                           static_cast<int>(self->version), self->business_type);
    if (n > 0)
        console_line(csMsg, static_cast<size_t>(n));
}

} // namespace

const char *yak_client_payload_text(Text &text, const YAK_PACKET *pkt, int len)
{
    // A packet that ends at or before the payload position gives 0. Without the test the negative
    // difference would turn into a huge size_t and the renderer would run past the packet.
    const int bound = len > YAK_PAYLOAD_OFFSET_V10 ? len - YAK_PAYLOAD_OFFSET_V10 : 0;
    return render_text(text, yak_packet_bytes(pkt) + YAK_PAYLOAD_OFFSET_V10,
                       static_cast<size_t>(bound));
}

int yak_client_received_size(const YakClient *self)
{
    const YAK_PACKET *pkt = &self->packet;
    // Received headers are in host order now, unless yak_packet_swap left
    // them alone for a version outside the dialects.
    const bool converted = yak_version_known(self->version);
    // The second argument says whether the size field is still in wire order.
    const int len = yak_packet_get_size(pkt, !converted);
    // After a 4-byte control packet the size field is a leftover from earlier use of the buffer
    // and can hold any value, so the length is capped at the buffer's own size.
    return len < YAK_PACKET_SIZE ? len : YAK_PACKET_SIZE;
}

// Fills in the headers only, in host order; seal_packet converts them later. The flags and cursor
// set here are defaults that the push and pull steps overwrite, so those steps must make their
// changes after this call.
void yak_client_prepare_general_request(YakClient *self, int payload_len)
{
    YAK_PACKET *pkt = &self->packet;
    yak_ctrl_hdr_init(&pkt->ctrl_hdr, self->version, YAK_CODE_BUSINESS);
    log_info("Info: self->version = 0x%x\r\n", self->version);
    if (yakv2::kTrace)
        console_trace(self);

    pkt->ctrl_hdr.reserved2 = 0;
    pkt->ctrl_hdr.error_code = 0;
    pkt->ctrl_hdr.reserved3 = 0;
    YAK_BUSINESS_HDR *bh = &pkt->business_hdr;
    const uint16_t opcode = yak_opcode_reversed(self->opcode);
    // Counts the business header and the payload but not the control header. A pull, with no
    // payload, still announces the business header's size, which is the least check_ctrl_hdr
    // accepts from a peer.
    pkt->ctrl_hdr.size = static_cast<uint16_t>(payload_len + yak_business_hdr_size(self->version));
    bh->type = self->business_type;
    bh->ver = yak_business_ver(self->version);
    bh->opcode = opcode;
    // The YAKv1.0 header has no checksum, total size or cursor. Going on to the assignments below
    // would write over the payload, which yak_client_prepare_request has already read into the
    // buffer.
    if (self->version == YAK_VERSION_1_0) {
        bh->flags = 0;
        bh->error_code = 0;
        bh->tid = 0;
        return;
    }
    log_info("Info: self->opcode = 0x%x, pkt->business_hdr.opcode = 0x%x", self->opcode, opcode);
    bh->error_code = 0;
    bh->flags = YAK_FLAG_PUSH;
    bh->tid = self->tid;
    bh->checksum = 0;
    bh->total_size = 0;
    bh->cursor = 0;
}

namespace
{

// The packet in the buffer made ready to go: wire order, checksum. Returns
// its length.
int seal_packet(YakClient *self)
{
    YAK_PACKET *pkt = &self->packet;
    // The order matters: the length is read while the size field is in host order, then the fields
    // are swapped, and the checksum is taken last because it covers the bytes as they travel.
    const int len = yak_packet_get_size(pkt, false);
    yak_packet_swap(pkt, self->version);
    yak_packet_set_checksum(pkt, yak_packet_calc_checksum(pkt, len));
    log_info("Info: %s %d call yak_client_send send size = %d\r\n", "yak_client_send_packet",
             __LINE__, len);
    Text text;
    log_info("Info: [OXBOW] pPayloadV1 is %s", yak_client_payload_text(text, pkt, len));
    return len;
}

// The control header of a business packet received: is the body to come
// one the buffer holds? Returns its size, or -1.
int check_ctrl_hdr(YakClient *self)
{
    const YAK_PACKET *pkt = &self->packet;
    if (pkt->ctrl_hdr.error_code != 0) {
        note_peer_error(YAKV2_ERR_MANAGEMENT, pkt->ctrl_hdr.error_code);
        log_error("Error: Received YAK packet with management error code %.2X",
                  pkt->ctrl_hdr.error_code);
        return -1;
    }
    const unsigned size = be16toh(pkt->ctrl_hdr.size);
    log_info("Info: size = 0x%x", size);
    if (yak_version_known(self->version) &&
        size < static_cast<unsigned>(yak_business_hdr_size(self->version))) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received %s packet with payload size smaller than business header",
                  yak_version_name(self->version));
        return -1;
    }
    // The body cannot be held; what follows in the stream is out of step.
    if (size > YAK_MAX_PACKET_BODY) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error(
            "Error: Received YAK packet with size %u, larger than the %d bytes a packet holds",
            size, YAK_MAX_PACKET_BODY);
        return -1;
    }
    return static_cast<int>(size);
}

// A whole business packet received: checksum, host order, business header.
int check_business_packet(YakClient *self, unsigned size)
{
    YAK_PACKET *pkt = &self->packet;
    const int len = YAK_CTRL_HDR_SIZE + static_cast<int>(size);
    Text text;
    log_info("Info: [OXBOW] payload is = %s \n", yak_client_payload_text(text, pkt, len));
    const uint32_t crc = yak_packet_calc_checksum(pkt, len);
    yak_packet_swap(pkt, self->version);
    if (pkt->ctrl_hdr.checksum != crc) {
        note_failure(YAKV2_ERR_CHECKSUM);
        log_error("Error: Received YAK packet with wrong payload");
        return -1;
    }
    const YAK_BUSINESS_HDR *bh = &pkt->business_hdr;
    log_info("Info: Get pkt->business_hdr.ver = 0x%x", bh->ver);
    if (!yak_business_ver_known(bh->ver)) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received YAK packet with mismatched business version %.2X", bh->ver);
        return -1;
    }
    if (bh->error_code != 0) {
        note_peer_error(YAKV2_ERR_BUSINESS, bh->error_code);
        log_error("Error: Received YAK packet with business error code %.2X", bh->error_code);
        return -1;
    }
    log_info("Info: [OXBOW] payload is = %s \n", yak_client_payload_text(text, pkt, len));
    return 0;
}

} // namespace

// Sealed now, sent by the transport's Task: no frame of its own.
Task yak_client_send_packet(YakClient *self)
{
    const int len = seal_packet(self);
    return yak_transport_send(self, &self->packet, static_cast<unsigned int>(len));
}

Task yak_client_recv_packet(YakClient *self)
{
    uint8_t *bytes = yak_packet_bytes(&self->packet);
    // -1: failed; 0: a control packet; otherwise the business body's size + 1.
    int got = -1;
    if (co_await yak_transport_recv(self, bytes, YAK_CTRL_PACKET_SIZE) >= 0) {
        if (self->packet.ctrl_hdr.code != YAK_CODE_BUSINESS) {
            got = 0;
        } else if (co_await yak_transport_recv(self, bytes + YAK_CTRL_PACKET_SIZE,
                                               YAK_CTRL_HDR_SIZE - YAK_CTRL_PACKET_SIZE) >= 0) {
            const int size = check_ctrl_hdr(self);
            if (size >= 0 && co_await yak_transport_recv(self, bytes + YAK_CTRL_HDR_SIZE,
                                                         static_cast<unsigned int>(size)) < 0)
                log_error("Error: Received bussiness packet error.");
            else if (size >= 0)
                got = size + 1;
        }
    }
    // What arrived with the packet belongs to the ones after it.
    if (yak_transport_packet_end(self) < 0 || got < 0)
        co_return -1;
    if (got == 0)
        co_return 0;
    co_return check_business_packet(self, static_cast<unsigned>(got - 1));
}

int yak_client_check_packet(YakClient *self)
{
    const YAK_PACKET *pkt = &self->packet;
    if (pkt->ctrl_hdr.code != YAK_CODE_BUSINESS) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received YAK packet with control code %.2X, but expected %.2X",
                  pkt->ctrl_hdr.code, YAK_CODE_BUSINESS);
        return -1;
    }
    const YAK_BUSINESS_HDR *bh = &pkt->business_hdr;
    if (bh->tid != self->tid) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Transaction ID mismatched (%.2X != %.2X)", self->tid, bh->tid);
        return -1;
    }
    log_info("Info: flags = %d\r\n", bh->flags);
    if (bh->flags == YAK_FLAG_PUSH_REPLY)
        return 1;
    if (bh->flags == YAK_FLAG_PULL_REPLY)
        return 0;
    note_failure(YAKV2_ERR_PROTOCOL);
    log_error("Error: Recevied YAK packet with unrecognized business flags %.2X", bh->flags);
    return -1;
}

Task yak_client_pull(YakClient *self)
{
    yak_client_prepare_general_request(self, 0);
    self->packet.business_hdr.flags = YAK_FLAG_PULL;
    self->packet.business_hdr.cursor = self->cursor;
    yak_step(self, "request: pull");
    if (co_await yak_client_send_packet(self) < 0)
        co_return -1;
    yak_step(self, "request: pull reply");
    if (co_await yak_client_recv_packet(self) < 0)
        co_return -1;
    const int flag_push = yak_client_check_packet(self);
    if (flag_push < 0)
        co_return -1;
    if (flag_push > 0) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received YAK packet with PUSH flag when it should be PULL");
        co_return -1;
    }
    co_return 0;
}

} // namespace yakv2
