// Public-key authentication with the one fixed identity file.
#pragma once

#include <libssh/libssh.h>

namespace yakv2
{

// Loads the private key in `path`, never asking for a pass phrase: an
// encrypted key fails at once, as does a file that is missing, unreadable,
// not regular or not a key. Logs the failure in the words of the
// authentication step; returns the key (ssh_key_free it), or null.
ssh_key load_identity(const char *path);

// Authenticates the session as its user with the key in `path` and nothing
// else: no agent (SSH_AUTH_SOCK), no default identity from the home
// directory. 0, or -1 after logging why.
int authenticate_with_identity(ssh_session session, const char *path);

} // namespace yakv2
