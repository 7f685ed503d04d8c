// SPDX-License-Identifier: MIT
// A file source's checksum in slices, so that a request begun from an
// event loop does not read a whole large file in one call: the request
// sums one slice per step (request.cc).
#pragma once

#include <stdint.h>

#include "yakv2/client-io.h"

namespace yakv2
{

// The bytes summed so far; count 0 before the first slice.
struct FileChecksum {
    uint32_t crc = 0;
    int64_t count = 0;
};

// True for the library's own file source (client_source_file_init).
bool is_file_source(const ClientSource *src);

// Sums at most `most` more bytes of an open file source, as its checksum
// slot would: 1 once done (sum.crc is the checksum), 0 while more remains,
// -1 after logging why.
int file_source_checksum_slice(ClientSource *src, FileChecksum &sum, int64_t most);

} // namespace yakv2
