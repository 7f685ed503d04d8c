// SPDX-License-Identifier: MIT
// The SSH transport: YAK bytes through a direct TCP/IP forwarding channel of
// a libssh client connection, with the server checked against one
// known-hosts file and password or public-key authentication. Here: the
// session, its options and credentials, closing, and the slots; the
// connect, send and receive themselves are steps (ssh_steps.cc).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libssh/libssh.h>

#include "ssh_steps.h"
#include "text.h"
#include "transport.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

constexpr const char *kDefaultServer = "127.0.0.1";
constexpr const char *kDefaultServerPort = "22";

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
                  escaped(ssh_get_error(session)).s);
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
        set_option(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kSshKnownHosts) < 0 ||
        set_option(session, SSH_OPTIONS_NODELAY, &nodelay) < 0)
        return -1;
    return 0;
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
        set_option(session, SSH_OPTIONS_KNOWNHOSTS, kSshKnownHosts) < 0)
        return -1;

    if (!use_password) {
        self->use_password = false;
        return set_option(session, SSH_OPTIONS_IDENTITY, kSshIdentity);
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
    const BlockingCall blocking(self);
    return yak_run(self, steps::yak_client_connect_ssh(self));
}

int yak_client_disconnect_ssh(YakClient *self)
{
    yak_watch_closing(self);
    if (!yak_connected_here(self)) {
        // The connection is another process's (this one is a forked child):
        // its socket is closed here without a word, the channel with the
        // session, so that the other keeps its place in the cipher stream.
        ssh_silent_disconnect(self->session);
        self->channel = nullptr;
    }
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
    const BlockingCall blocking(self);
    return yak_run(self, steps::yak_client_send_ssh(self, static_cast<const uint8_t *>(buf), len));
}

int yak_client_recv_ssh(YakClient *self, void *buf, unsigned int len)
{
    const BlockingCall blocking(self);
    return yak_run(self, steps::yak_client_recv_ssh(self, static_cast<uint8_t *>(buf), len));
}

const YakTransportSteps kYakSsh = {
    yak_client_connect_ssh,     yak_client_disconnect_ssh,  yak_client_set_timeout_ssh,
    yak_client_send_ssh,        yak_client_recv_ssh,        steps::yak_client_connect_ssh,
    steps::yak_client_send_ssh, steps::yak_client_recv_ssh, true,
};

} // namespace yakv2
