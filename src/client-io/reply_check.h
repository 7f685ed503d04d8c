// The last step of storing a reply that carries no checksum of its own.
#pragma once

#include <stdint.h>

#include "yakv2/client-io.h"

namespace yakv2
{

// Runs the sink's checksum step over the `size` payload bytes just written
// and compares it with those bytes. The step settles what the sink holds: a
// file sink cuts an existing, longer regular file to the reply, which would
// otherwise keep its old tail. A file sink on anything else (/dev/null, a
// terminal, a serial line) cannot give the reply back, so it is not asked.
// Logs the failure; true when the sink holds exactly the reply.
bool sink_holds_reply(ClientSink *snk, const uint8_t *payload, int size);

// True for the library's own memory sink, which holds what it was written
// byte for byte: checking it would be two passes over the reply for nothing.
bool sink_is_memory(const ClientSink *snk);

// True for the library's file sink open on something other than a regular
// file: a device, a socket.
bool sink_is_file_on_device(const ClientSink *snk);

} // namespace yakv2
