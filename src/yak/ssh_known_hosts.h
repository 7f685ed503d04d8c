// The server check against the one known-hosts file.
#pragma once

#include <libssh/libssh.h>

namespace yakv2
{

// Before connecting: libssh reads the known-hosts file during the key
// exchange already, where a FIFO or a device would hold it for ever. 0 when
// the path is missing or a regular file; -1 after logging the refusal
// otherwise.
int known_hosts_file_usable(const char *path);

// The server of the connected session is one the file vouches for: 0, or -1
// after logging "Error: ssh_is_server_known: %d" with the verdict in the
// numbering of libssh's older ssh_is_server_known. Besides libssh's own
// verdict, a key listed under @revoked is refused, and a line whose host
// list excludes this host with a negated pattern vouches for nothing; both
// as an unknown server is.
int verify_known_server(ssh_session session, const char *path);

} // namespace yakv2
