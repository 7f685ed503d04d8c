// The packet layer (packet.cc): builds, sends, receives and checks single
// packets in the client's one packet buffer, through the transport
// installed in the client's slots. Everything above it is transport-blind.
#pragma once

#include "task.h"
#include "text.h"
#include "yakv2/yak/client.h"

namespace yakv2
{

void yak_client_prepare_general_request(YakClient *self, int payload_len);
Task yak_client_send_packet(YakClient *self);
Task yak_client_recv_packet(YakClient *self);
int yak_client_check_packet(YakClient *self);
Task yak_client_pull(YakClient *self);
// Renders the bytes from the YAKv1.0 payload position up to `len`, the
// length of the packet in the buffer, for the info lines.
const char *yak_client_payload_text(Text &text, const YAK_PACKET *pkt, int len);
// Length of the packet last received, as far as it is in the buffer.
int yak_client_received_size(const YakClient *self);

} // namespace yakv2
