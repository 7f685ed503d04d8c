// SPDX-License-Identifier: MIT
// The key an SSH server offers, fetched without logging in, for the line
// that tells an operator what to check and add to the known hosts.
#pragma once

#include <stddef.h>

namespace yakv2_tools
{

// Fills `type` ("ssh-ed25519") and `fingerprint` ("SHA256:...") of the
// server's host key; false when the server cannot be reached within
// `timeout` seconds or offers none.
bool fetch_server_key(const char *host, const char *port, long timeout, char *type,
                      size_t type_size, char *fingerprint, size_t fingerprint_size);

} // namespace yakv2_tools
