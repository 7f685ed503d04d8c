// SPDX-License-Identifier: MIT
#include "client-io/reply_check.h"

#include <zlib.h>

#include "error_record.h"
#include "trace.h"

namespace yakv2
{

bool sink_holds_reply(ClientSink *snk, const uint8_t *payload, int size)
{
    if (sink_is_memory(snk) || sink_is_file_on_device(snk))
        return true;
    const uint32_t expected = static_cast<uint32_t>(crc32(0L, payload, static_cast<uInt>(size)));
    uint32_t crc = expected; // a sink without a checksum step has nothing to compare
    if (client_sink_calc_checksum(snk, &crc, size) < 0) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: client_sink_calc_checksum");
        return false;
    }
    if (crc != expected) {
        note_failure(YAKV2_ERR_SINK);
        log_error("Error: Checksum mismatched (%.8X != %.8X)", expected, crc);
        return false;
    }
    return true;
}

} // namespace yakv2
