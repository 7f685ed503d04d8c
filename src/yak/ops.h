// The client's three operations as steps (assoc.cc, request.cc), named as
// the calls they serve, so their lines carry those names. Each call, its
// _start form and its blocking form, runs one of these.
#pragma once

#include <stdint.h>

#include "task.h"
#include "yakv2/yak/client.h"

namespace yakv2::ops
{

// Transport, association, and in YAKv1.1 the token.
Task yak_client_connect(YakClient *self);
// The disassociation, then the transport closed.
Task yak_client_disconnect(YakClient *self);
// One request: the source pushed, the reply pulled into the sink.
Task yak_client_request(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk);

} // namespace yakv2::ops
