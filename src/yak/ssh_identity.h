// SPDX-License-Identifier: MIT
// The one fixed identity file of public-key authentication.
#pragma once

#include <libssh/libssh.h>

namespace yakv2
{

// Loads the private key in `path`, never asking for a pass phrase: an
// encrypted key fails at once, as does a file that is missing, unreadable,
// not regular or not a key. Logs the failure in the words of the
// authentication step; returns the key (ssh_key_free it), or null.
ssh_key load_identity(const char *path);

} // namespace yakv2
