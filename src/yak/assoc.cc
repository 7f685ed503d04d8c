// Bringing a YAK client up (transport, association, token) and down.
#include "packet.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

// Request, response, confirmation: three 4-byte control packets.
int yak_client_assoc(YakClient *self)
{
    YAK_CTRL_HDR *hdr = &self->packet.ctrl_hdr;
    yak_ctrl_hdr_init(hdr, self->version, YAK_CODE_ASSOC_REQUEST);
    if (yak_client_send_packet(self) < 0)
        return -1;
    if (yak_client_recv_packet(self) < 0)
        return -1;
    if (hdr->code != YAK_CODE_ASSOC_RESPONSE) {
        log_error("Error: Received YAK packet with unexpected control code %.2X", hdr->code);
        return -1;
    }
    log_info("Info: pkt->ctrl_hdr.major_ver = 0x%x, pkt->ctrl_hdr.minor_ver = 0x%x", hdr->major_ver,
             hdr->minor_ver);
    if (!yak_assoc_version_known(hdr->major_ver, hdr->minor_ver)) {
        log_error("Error: Version mismatched");
        return -1;
    }
    yak_ctrl_hdr_init(hdr, self->version, YAK_CODE_ASSOC_RESPONSE);
    if (yak_client_send_packet(self) < 0)
        return -1;
    log_info("Info: %s %d assoc successfully.\r\n", "yak_client_assoc", __LINE__);
    return 0;
}

int yak_client_request_token(YakClient *self)
{
    ClientSource src;
    ClientSinkBuffer snk;
    client_source_dummy_init(&src);
    client_sink_buffer_init(&snk, self->token, YAK_TOKEN_SIZE);
    return yak_client_request(self, 1, &src, &snk.base) < 0 ? -1 : 0;
}

} // namespace
} // namespace yakv2

extern "C" {

int yak_client_connect(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    if (self->connect(self) < 0) {
        log_error("Error: connect");
        return -1;
    }
    if (yakv2::yak_client_assoc(self) < 0) {
        log_error("Error: yak_client_assoc");
        return -1;
    }
    if (self->version == YAK_VERSION_1_1 && yakv2::yak_client_request_token(self) < 0) {
        log_error("Error: yak_client_request_token");
        return -1;
    }
    log_info("Info: %s %d : return 0\r\n", "yak_client_connect", __LINE__);
    return 0;
}

int yak_client_disconnect(YakClient *self)
{
    const yakv2::OperationHold hold(yakv2::SigpipeHold::kWide);
    yakv2::yak_ctrl_hdr_init(&self->packet.ctrl_hdr, self->version, YAK_CODE_DISASSOC);
    const bool sent = yakv2::yak_client_send_packet(self) >= 0;
    const bool closed = self->disconnect(self) >= 0;
    return sent && closed ? 0 : -1;
}

} // extern "C"
