// The SSH transport: YAK bytes through a direct TCP/IP forwarding channel of
// a libssh client connection, with the server checked against one
// known-hosts file and password or public-key authentication.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include "packet.h" // the disassociation sent when a connect fails
#include "transport.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

constexpr const char *kDefaultServer = "127.0.0.1";
constexpr const char *kDefaultServerPort = "22";
constexpr const char *kKnownHosts = "/etc/dropbear/known_hosts";
constexpr const char *kIdentity = "/etc/dropbear/id_rsa";
constexpr const char *kForwardHost = "127.0.0.1";
constexpr int kForwardPort = 20002;
constexpr const char *kOriginHost = "localhost";
constexpr int kOriginPort = 7777;

// Run-time stand-ins for a caller that passes no password credentials.
constexpr const char *kUserSetting = "YAKV2_SSH_USER";
constexpr const char *kPasswordSetting = "YAKV2_SSH_PASSWORD";

// Options every session gets, the one made at creation and each fresh one
// made on close: libssh must read no configuration file (it would override
// ours and, with "StrictHostKeyChecking no", even append unknown keys to the
// known-hosts file), and only our known-hosts file may vouch for a server.
// No Nagle delay: every YAK packet waits for its answer before the next.
// An option that did not take (libssh copies strings, which can fail) would
// leave a client that trusts other known-hosts files or talks to another
// server, so every one is checked.
int set_option(ssh_session session, enum ssh_options_e option, const void *value)
{
    if (ssh_options_set(session, option, value) != SSH_OK) {
        log_error("Error: ssh_options_set %d: %s", static_cast<int>(option),
                  ssh_get_error(session));
        return -1;
    }
    return 0;
}

int apply_fixed_options(ssh_session session)
{
    // libssh reads a bool for the one and an int for the other.
    const bool process_config = false;
    const int nodelay = 1;
    if (set_option(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) < 0 ||
        set_option(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kKnownHosts) < 0 ||
        set_option(session, SSH_OPTIONS_NODELAY, &nodelay) < 0)
        return -1;
    return 0;
}

// The known-hosts verdict in the numbering of libssh's older
// ssh_is_server_known, which the log message has always carried.
int known_hosts_code(enum ssh_known_hosts_e state)
{
    switch (state) {
    case SSH_KNOWN_HOSTS_OK:
        return SSH_SERVER_KNOWN_OK;
    case SSH_KNOWN_HOSTS_CHANGED:
        return SSH_SERVER_KNOWN_CHANGED;
    case SSH_KNOWN_HOSTS_OTHER:
        return SSH_SERVER_FOUND_OTHER;
    case SSH_KNOWN_HOSTS_UNKNOWN:
        return SSH_SERVER_NOT_KNOWN;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        return SSH_SERVER_FILE_NOT_FOUND;
    case SSH_KNOWN_HOSTS_ERROR:
        break;
    }
    return SSH_SERVER_ERROR;
}

// A setting counts only when it is set and not empty. secure_getenv: a
// set-user-ID program must not take credentials from its caller.
const char *setting(const char *name)
{
    const char *value = secure_getenv(name);
    return value && *value ? value : nullptr;
}

void wipe_free(char *secret)
{
    if (!secret)
        return;
    explicit_bzero(secret, strlen(secret));
    free(secret);
}

// libssh makes its socket without close-on-exec, and a child the program
// forks and execs would keep the connection. Started without blocking, the
// connect returns as soon as the socket exists, which gets the flag before
// anything goes over it; the handshake then runs blocking, under the
// session's time-out.
int connect_close_on_exec(ssh_session session)
{
    ssh_set_blocking(session, 0);
    int rc = ssh_connect(session);
    ssh_set_blocking(session, 1);
    const socket_t fd = ssh_get_fd(session);
    if (fd != SSH_INVALID_SOCKET) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            log_error("Error(%s): fcntl", strerror(errno));
            return -1;
        }
    }
    if (rc == SSH_AGAIN)
        rc = ssh_connect(session);
    if (rc != SSH_OK) {
        log_error("Error: ssh_connect: %s", ssh_get_error(session));
        return -1;
    }
    return 0;
}

int connect_steps(YakClient *self)
{
    ssh_session session = self->session;
    if (connect_close_on_exec(session) < 0)
        return -1;
    // Before any credential leaves the process. libssh reads a missing file
    // as an empty one; the older call, whose numbers the message carries,
    // said so apart.
    // Readable to the effective IDs, with which libssh reads it: a
    // set-user-ID program's caller may not read it himself.
    const int known = faccessat(AT_FDCWD, kKnownHosts, R_OK, AT_EACCESS) != 0
                          ? SSH_SERVER_FILE_NOT_FOUND
                          : known_hosts_code(ssh_session_is_known_server(session));
    if (known != SSH_SERVER_KNOWN_OK) {
        log_error("Error: ssh_is_server_known: %d", known);
        return -1;
    }
    if (self->use_password) {
        const int rc = ssh_userauth_password(session, self->user, self->password);
        if (rc != SSH_AUTH_SUCCESS) {
            log_error("Error: ssh_userauth_password: %d", rc);
            return -1;
        }
    } else if (ssh_userauth_publickey_auto(session, nullptr, nullptr) != SSH_AUTH_SUCCESS) {
        log_error("Error: ssh_userauth_publickey_auto: %s", ssh_get_error(session));
        return -1;
    }
    self->channel = ssh_channel_new(session);
    if (!self->channel) {
        log_error("Error: ssh_channel_new: %s", ssh_get_error(session));
        return -1;
    }
    if (ssh_channel_open_forward(self->channel, kForwardHost, kForwardPort, kOriginHost,
                                 kOriginPort) != SSH_OK) {
        log_error("Error: ssh_channel_open_forward: %s", ssh_get_error(session));
        return -1;
    }
    return 0;
}

} // namespace

int yak_client_init_ssh(YakClient *self, const char *host, const char *port, int use_password,
                        const char *user, const char *password)
{
    ssh_session session = ssh_new();
    if (!session) {
        log_error("Error: ssh_new");
        return -1;
    }
    self->session = session;
    if (apply_fixed_options(session) < 0 ||
        set_option(session, SSH_OPTIONS_HOST, host ? host : kDefaultServer) < 0 ||
        set_option(session, SSH_OPTIONS_PORT_STR, port ? port : kDefaultServerPort) < 0 ||
        set_option(session, SSH_OPTIONS_TIMEOUT, &self->timeout) < 0 ||
        set_option(session, SSH_OPTIONS_KNOWNHOSTS, kKnownHosts) < 0)
        return -1;

    if (!use_password) {
        self->use_password = false;
        return set_option(session, SSH_OPTIONS_IDENTITY, kIdentity);
    }
    self->use_password = true;
    if (!user)
        user = setting(kUserSetting);
    if (!password)
        password = setting(kPasswordSetting);
    if (!user) {
        log_error("Error: yak_client_new: SSH password mode needs a user: pass one or set %s",
                  kUserSetting);
        return -1;
    }
    if (!password) {
        log_error("Error: yak_client_new: SSH password mode needs a password: pass one or set %s",
                  kPasswordSetting);
        return -1;
    }
    self->user = strdup(user);
    self->password = strdup(password);
    if (!self->user || !self->password) {
        log_error("Error: yak_client_new: out of memory");
        return -1;
    }
    return 0;
}

void yak_client_release_ssh(YakClient *self)
{
    if (self->session)
        ssh_free(self->session);
    self->session = nullptr;
    self->channel = nullptr;
    wipe_free(self->password);
    self->password = nullptr;
}

int yak_client_connect_ssh(YakClient *self)
{
    if (connect_steps(self) == 0)
        return 0;
    // Clean up as a disconnection does. No channel is open on this path, so
    // the disassociation cannot go out: without a channel the send fails
    // quietly, and a channel that was made but not opened fails the write,
    // which is logged. Then close what was opened.
    yak_ctrl_hdr_init(&self->packet.ctrl_hdr, self->version, YAK_CODE_DISASSOC);
    (void)yak_run(self, yak_client_send_packet(self));
    yak_client_disconnect_ssh(self);
    return -1;
}

int yak_client_disconnect_ssh(YakClient *self)
{
    if (self->channel) {
        ssh_channel_free(self->channel);
        self->channel = nullptr;
    }
    ssh_disconnect(self->session);
    // A libssh session that was once authenticated cannot connect again, so
    // the record moves on to a fresh one with the same options.
    ssh_session fresh = nullptr;
    if (ssh_options_copy(self->session, &fresh) != 0 || !fresh) {
        log_error("Error: ssh_options_copy");
        return 0;
    }
    if (apply_fixed_options(fresh) < 0) {
        ssh_free(fresh);
        return 0;
    }
    ssh_free(self->session);
    self->session = fresh;
    return 0;
}

int yak_client_set_timeout_ssh(YakClient *self, int seconds)
{
    self->timeout = seconds;
    ssh_options_set(self->session, SSH_OPTIONS_TIMEOUT, &self->timeout);
    return 0;
}

int yak_client_send_ssh(YakClient *self, const void *buf, unsigned int len)
{
    if (!self->channel)
        return -1;
    const uint8_t *pos = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        const int n = ssh_channel_write(self->channel, pos, len);
        if (n < 0) {
            log_error("Error: ssh_channel_write: %s", ssh_get_error(self->session));
            return -1;
        }
        if (n == 0) {
            log_error("Error: ssh_channel_write 0");
            return -1;
        }
        pos += n;
        len -= static_cast<unsigned int>(n);
    }
    return 0;
}

int yak_client_recv_ssh(YakClient *self, void *buf, unsigned int len)
{
    if (!self->channel)
        return -1;
    uint8_t *pos = static_cast<uint8_t *>(buf);
    while (len > 0) {
        const int n =
            ssh_channel_read_timeout(self->channel, pos, len, 0, yak_timeout_ms(self->timeout));
        if (n < 0) {
            log_error("Error: ssh_channel_read_timeout: %s", ssh_get_error(self->session));
            return -1;
        }
        if (n == 0) {
            log_error("Error: ssh_channel_read_timeout reached an end");
            return -1;
        }
        pos += n;
        len -= static_cast<unsigned int>(n);
    }
    return 0;
}

// No step forms yet: the SSH transport runs the blocking calls only.
const YakTransportSteps kYakSsh = {
    yak_client_connect_ssh, yak_client_disconnect_ssh, yak_client_set_timeout_ssh,
    yak_client_send_ssh,    yak_client_recv_ssh,       nullptr,
    nullptr,                nullptr,
};

} // namespace yakv2
