// SPDX-License-Identifier: MIT
#include "server_key.h"

#include <stdio.h>
#include <stdlib.h>

#include <libssh/libssh.h>

namespace yakv2_tools
{

// Returns true only after both strings are written; on false neither buffer has been touched, so
// the caller must not read them.
bool fetch_server_key(const char *host, const char *port, long timeout, char *type,
                      size_t type_size, char *fingerprint, size_t fingerprint_size)
{
    ssh_session session = ssh_new();
    if (session == nullptr)
        return false;
    const int no = 0;
    // Silences libssh's own log, so a failed attempt shows up only as the return value.
    const int quiet = SSH_LOG_NOLOG;
    bool found = false;
    ssh_key key = nullptr;
    // Neither the user's configuration nor any known-hosts file: only the
    // key exchange, which shows the server's key, and nothing sent after it.
    if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_HOST, host) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_PORT_STR, port) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_connect(session) == SSH_OK && ssh_get_server_publickey(session, &key) == SSH_OK) {
        unsigned char *hash = nullptr;
        size_t hash_len = 0;
        // The call returns 0 on success and hands over an allocated hash, which must be released
        // with ssh_clean_pubkey_hash.
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
            char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
            // Each release sits in the branch that obtained the object, so a failure to hash or to
            // format still frees what came before it.
            if (text != nullptr) {
                (void)snprintf(fingerprint, fingerprint_size, "%s", text);
                (void)snprintf(type, type_size, "%s", ssh_key_type_to_char(ssh_key_type(key)));
                found = true;
                ssh_string_free_char(text);
            }
            ssh_clean_pubkey_hash(&hash);
        }
        ssh_key_free(key);
    }
    // Every path after a successful ssh_new comes through here, including a refused option or a
    // failed connection, so the session is always freed.
    ssh_disconnect(session);
    ssh_free(session);
    return found;
}

} // namespace yakv2_tools
