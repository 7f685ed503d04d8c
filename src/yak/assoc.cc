// SPDX-License-Identifier: MIT
// Bringing a YAK client up (transport, association, token) and down.
#include "ops.h"
#include "packet.h"
#include "transport.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{

namespace
{

// Request, response, confirmation: three 4-byte control packets.
Task yak_client_assoc(YakClient *self)
{
    YAK_CTRL_HDR *hdr = &self->packet.ctrl_hdr;
    yak_ctrl_hdr_init(hdr, self->version, YAK_CODE_ASSOC_REQUEST);
    yak_step(self, "assoc: request");
    if (co_await yak_client_send_packet(self) < 0)
        co_return -1;
    yak_step(self, "assoc: answer");
    if (co_await yak_client_recv_packet(self) < 0)
        co_return -1;
    if (hdr->code != YAK_CODE_ASSOC_RESPONSE) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Received YAK packet with unexpected control code %.2X", hdr->code);
        co_return -1;
    }
    log_info("Info: pkt->ctrl_hdr.major_ver = 0x%x, pkt->ctrl_hdr.minor_ver = 0x%x", hdr->major_ver,
             hdr->minor_ver);
    if (!yak_assoc_version_known(hdr->major_ver, hdr->minor_ver)) {
        note_failure(YAKV2_ERR_PROTOCOL);
        log_error("Error: Version mismatched");
        co_return -1;
    }
    yak_ctrl_hdr_init(hdr, self->version, YAK_CODE_ASSOC_RESPONSE);
    yak_step(self, "assoc: confirmation");
    if (co_await yak_client_send_packet(self) < 0)
        co_return -1;
    log_info("Info: %s %d assoc successfully.\r\n", "yak_client_assoc", __LINE__);
    co_return 0;
}

// The disassociation packet, sent; the send's result.
Task send_disassoc(YakClient *self)
{
    yak_ctrl_hdr_init(&self->packet.ctrl_hdr, self->version, YAK_CODE_DISASSOC);
    yak_step(self, "disassoc");
    co_return co_await yak_client_send_packet(self);
}

Task yak_client_request_token(YakClient *self)
{
    // Source and sink live in this coroutine's frame, which outlasts the awaited request that uses
    // them through pointers.
    ClientSource src;
    ClientSinkBuffer snk;
    client_source_dummy_init(&src);
    client_sink_buffer_init(&snk, self->token, YAK_TOKEN_SIZE);
    // A request that succeeds returns its reply's byte count, folded here to 0 so that the result
    // is plain success or failure.
    co_return co_await ops::yak_client_request(self, 1, &src, &snk.base) < 0 ? -1 : 0;
}

} // namespace

Task ops::yak_client_connect(YakClient *self)
{
    if (yak_transport_open(self)) {
        // Connecting over it would lose its descriptor. It ends as a
        // disconnect ends it, and what that meets (a peer gone) is not this
        // connect's failure.
        log_warning("Warning: yak_client_connect: the transport is open: its conversation ends "
                    "first");
        const int ended = co_await ops::yak_client_disconnect(self);
        (void)ended;
        error_begin(yak_state(self)->errors);
    }
    yak_step(self, "connect: transport");
    const int opened = co_await yak_transport_connect(self);
    if (opened < 0) {
        // The transport has closed what it opened: the packet goes nowhere,
        // and its failure says nothing new.
        if (yak_disassoc_after_failed_connect(self)) {
            // Named, not cast to void: g++ 12 miscompiles a `(void)co_await`.
            const int sent = co_await send_disassoc(self);
            (void)sent;
        }
        log_error("Error: connect");
        co_return -1;
    }
    if (co_await yakv2::yak_client_assoc(self) < 0) {
        log_error("Error: yak_client_assoc");
        co_return -1;
    }
    if (self->version == YAK_VERSION_1_1 && co_await yakv2::yak_client_request_token(self) < 0) {
        log_error("Error: yak_client_request_token");
        co_return -1;
    }
    log_info("Info: %s %d : return 0\r\n", "yak_client_connect", __LINE__);
    co_return 0;
}

Task ops::yak_client_disconnect(YakClient *self)
{
    bool sent = true;
    // In a forked child the association is the parent's: only closed here.
    if (yak_connected_here(self))
        sent = co_await send_disassoc(self) >= 0;
    const bool closed = self->disconnect(self) >= 0;
    co_return sent &&closed ? 0 : -1;
}

} // namespace yakv2
