// The last step of storing a reply that carries no checksum of its own.
#pragma once

#include <stdint.h>

#include "yakv2/client-io.h"

namespace yakv2
{

// Runs the sink's checksum step over the `size` payload bytes just written
// and compares it with those bytes. The step settles what the sink holds: a
// file sink cuts an existing, longer file to the reply, which would
// otherwise keep its old tail. Logs the failure; true when the sink holds
// exactly the reply.
bool sink_holds_reply(ClientSink *snk, const uint8_t *payload, int size);

// True for the library's own memory sink, which holds what it was written
// byte for byte: checking it would be two passes over the reply for nothing.
bool sink_is_memory(const ClientSink *snk);

} // namespace yakv2
