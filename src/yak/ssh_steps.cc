// SPDX-License-Identifier: MIT
// The SSH transport's steps: the connect (key exchange, host check,
// authentication, channel), send and receive, on libssh's non-blocking
// mode. Each libssh call that is not done yet is called again once the
// session's socket is ready in the directions libssh waits for.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>

#include <libssh/libssh.h>

#include "ssh_identity.h"
#include "ssh_known_hosts.h"
#include "ssh_steps.h"
#include "text.h"
#include "transport.h"
#include "wire.h"
#include "trace.h"

namespace yakv2
{
namespace
{

constexpr const char *kForwardHost = "127.0.0.1";
constexpr int kForwardPort = 20002;
constexpr const char *kOriginHost = "localhost";
constexpr int kOriginPort = 7777;
// What a libssh call that is still under way after the time-out gives, and
// after the operation's deadline (whose line is logged already).
constexpr int kLate = -1000;
constexpr int kOverdue = -1001;

// What the waits are for, as a debugger or a test reads them.
constexpr const char *kConnectWait = "ssh: connect and key exchange";
constexpr const char *kAuthWait = "ssh: authentication";
constexpr const char *kChannelWait = "ssh: channel open";
constexpr const char *kSendWait = "ssh: send";
constexpr const char *kRecvWait = "ssh: receive";

// The session's socket, in the directions libssh waits for. False once
// `deadline` has passed (the wait itself never outlasts it).
YakWait session_wait(YakClient *self, int64_t deadline, const char *label)
{
    const int flags = ssh_get_poll_flags(self->session);
    short events = 0;
    if (flags & SSH_READ_PENDING)
        events |= POLLIN;
    if (flags & SSH_WRITE_PENDING)
        events |= POLLOUT;
    if (events == 0)
        events = POLLIN;
    return YakWait{self, ssh_get_fd(self->session), events, deadline, label};
}

// One call of libssh's that answers SSH_AGAIN (or SSH_AUTH_AGAIN) until it
// is done, called again whenever the session's socket is ready, each time
// with the same arguments, as long as the time-out since the first call
// allows. libssh waited so in its blocking mode, under the session's
// time-out. Returns the call's last answer, kLate once the time-out passed,
// kOverdue once the operation's deadline did.
Task again_until_done(YakClient *self, const char *label, int again,
                      int (*call)(YakClient *self, void *arg), void *arg = nullptr)
{
    int64_t deadline = kNoDeadline;
    for (;;) {
        co_await YakCheckpoint{self};
        const int rc = call(self, arg);
        if (rc != again)
            co_return rc;
        switch (yak_due(self, deadline)) {
        case Due::timed_out:
            co_return kLate;
        case Due::overdue:
            co_return kOverdue;
        case Due::wait:
            break;
        }
        co_await session_wait(self, deadline, label);
    }
}

// What became of an authentication that did not succeed, for its line.
const char *auth_outcome(int rc)
{
    switch (rc) {
    case SSH_AUTH_DENIED:
        return "denied";
    case SSH_AUTH_PARTIAL:
        return "partly accepted: the server asks for another method as well";
    default:
        return "failed";
    }
}

// libssh's text of the last error, or, where it has none, what happened.
Text error_or(ssh_session session, const char *what)
{
    const char *text = ssh_get_error(session);
    return escaped(text && *text ? text : what);
}

// libssh makes its socket without close-on-exec, and a child the program
// forks and execs would keep the connection. The first call of the connect
// returns as soon as the socket exists, which gets the flag before anything
// goes over it.
Task connect_close_on_exec(YakClient *self)
{
    ssh_session session = self->session;
    int rc = ssh_connect(session);
    const socket_t fd = ssh_get_fd(session);
    if (fd != SSH_INVALID_SOCKET) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            note_failure(YAKV2_ERR_SYSTEM);
            log_error("Error(%m): fcntl");
            co_return -1;
        }
    }
    if (rc == SSH_AGAIN)
        rc = co_await again_until_done(self, kConnectWait, SSH_AGAIN, [](YakClient *c, void *) {
            return ssh_connect(c->session);
        });
    if (rc == kOverdue)
        co_return -1;
    if (rc == kLate) {
        // In the words of libssh's blocking connect.
        char *host = nullptr;
        (void)ssh_options_get(session, SSH_OPTIONS_HOST, &host);
        note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
        log_error("Error: ssh_connect: Timeout connecting to %s", escaped(host ? host : "").s);
        ssh_string_free_char(host);
        co_return -1;
    }
    if (rc != SSH_OK) {
        note_failure(YAKV2_ERR_CONNECT, YAKV2_ERR_AT_SSH);
        log_error("Error: ssh_connect: %s", escaped(ssh_get_error(session)).s);
        co_return -1;
    }
    co_return 0;
}

// A key loaded for authentication, freed however the step ends.
class HeldKey
{
  public:
    explicit HeldKey(ssh_key key) : key_(key) {}
    ~HeldKey()
    {
        if (key_)
            ssh_key_free(key_);
    }
    HeldKey(const HeldKey &) = delete;
    HeldKey &operator=(const HeldKey &) = delete;
    ssh_key get() const { return key_; }

  private:
    ssh_key key_;
};

// Public-key mode: the one identity, loaded without prompting
// (ssh_identity.h), offered until the server has answered.
Task authenticate_with_key(YakClient *self)
{
    const HeldKey key(load_identity(kSshIdentity));
    if (!key.get())
        co_return -1;
    const int rc = co_await again_until_done(
        self, kAuthWait, SSH_AUTH_AGAIN,
        [](YakClient *c, void *k) {
            return ssh_userauth_publickey(c->session, nullptr, static_cast<ssh_key>(k));
        },
        key.get());
    if (rc == kOverdue)
        co_return -1;
    if (rc == kLate) {
        note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
        log_error("Error: ssh_userauth_publickey_auto: timed out after %ld s", self->timeout);
        co_return -1;
    }
    if (rc != SSH_AUTH_SUCCESS) {
        note_failure(YAKV2_ERR_AUTH, YAKV2_ERR_PUBLIC_KEY);
        log_error("Error: ssh_userauth_publickey_auto: %s",
                  error_or(self->session, auth_outcome(rc)).s);
        co_return -1;
    }
    co_return 0;
}

Task connect_steps(YakClient *self)
{
    ssh_session session = self->session;
    if (known_hosts_file_usable(kSshKnownHosts) < 0)
        co_return -1;
    // Without blocking from the first call on; every wait is the step's.
    ssh_set_blocking(session, 0);
    yak_mark_connected(self);
    if (co_await connect_close_on_exec(self) < 0)
        co_return -1;
    // Before any credential leaves the process.
    if (verify_known_server(session, kSshKnownHosts) < 0)
        co_return -1;
    if (self->use_password) {
        const int rc =
            co_await again_until_done(self, kAuthWait, SSH_AUTH_AGAIN, [](YakClient *c, void *) {
                return ssh_userauth_password(c->session, c->user, c->password);
            });
        if (rc == kOverdue)
            co_return -1;
        // The number is libssh's answer, an error when no answer came.
        if (rc == kLate) {
            note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
            log_error("Error: ssh_userauth_password: %d (timed out after %ld s)", SSH_AUTH_ERROR,
                      self->timeout);
            co_return -1;
        }
        if (rc == SSH_AUTH_ERROR) {
            note_failure(YAKV2_ERR_AUTH, YAKV2_ERR_PASSWORD);
            log_error("Error: ssh_userauth_password: %d (%s)", rc,
                      error_or(session, auth_outcome(rc)).s);
            co_return -1;
        }
        if (rc != SSH_AUTH_SUCCESS) {
            note_failure(YAKV2_ERR_AUTH, YAKV2_ERR_PASSWORD);
            log_error("Error: ssh_userauth_password: %d (%s)", rc, auth_outcome(rc));
            co_return -1;
        }
    } else if (co_await authenticate_with_key(self) < 0) {
        co_return -1;
    }
    self->channel = ssh_channel_new(session);
    if (!self->channel) {
        note_failure(YAKV2_ERR_CONNECT, YAKV2_ERR_AT_FORWARD);
        log_error("Error: ssh_channel_new: %s", escaped(ssh_get_error(session)).s);
        co_return -1;
    }
    const int rc =
        co_await again_until_done(self, kChannelWait, SSH_AGAIN, [](YakClient *c, void *) {
            return ssh_channel_open_forward(c->channel, kForwardHost, kForwardPort, kOriginHost,
                                            kOriginPort);
        });
    if (rc == kOverdue)
        co_return -1;
    if (rc == kLate) {
        note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
        log_error("Error: ssh_channel_open_forward: timed out after %ld s", self->timeout);
        co_return -1;
    }
    if (rc != SSH_OK) {
        note_failure(YAKV2_ERR_CONNECT, YAKV2_ERR_AT_FORWARD);
        log_error("Error: ssh_channel_open_forward: %s", error_or(session, "failed").s);
        co_return -1;
    }
    co_return 0;
}

// `n` bytes done: the rest is due, and a new wait gets the whole time-out.
template <typename Byte> void moved_on(Byte *&pos, unsigned int &len, int n, int64_t &deadline)
{
    pos += n;
    len -= static_cast<unsigned int>(n);
    deadline = kNoDeadline;
}

} // namespace

namespace steps
{

Task yak_client_connect_ssh(YakClient *self)
{
    const int rc = co_await connect_steps(self);
    // Close what was opened (a channel made but not opened included); the
    // disassociation that follows a failed connect is the protocol's
    // (assoc.cc), and with no channel left it goes nowhere.
    if (rc < 0)
        yakv2::yak_client_disconnect_ssh(self);
    co_return rc;
}

// Everything handed to libssh, then flushed from its buffer to the socket,
// as its blocking write did. A wait of the time-out without progress fails
// the send.
Task yak_client_send_ssh(YakClient *self, const uint8_t *pos, unsigned int len)
{
    if (!self->channel)
        co_return -1;
    int64_t deadline = kNoDeadline;
    while (len > 0) {
        co_await YakCheckpoint{self};
        const int n = ssh_channel_write(self->channel, pos, len);
        if (n < 0) {
            note_failure(YAKV2_ERR_TRANSPORT);
            log_error("Error: ssh_channel_write: %s", escaped(ssh_get_error(self->session)).s);
            co_return -1;
        }
        if (n > 0) {
            moved_on(pos, len, n, deadline);
            continue;
        }
        // The channel's window is full, or the session busy: wait.
        const Due due = yak_due(self, deadline);
        if (due == Due::overdue)
            co_return -1;
        if (due == Due::timed_out) {
            note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
            log_error("Error: ssh_channel_write 0");
            co_return -1;
        }
        co_await session_wait(self, deadline, kSendWait);
    }
    const int rc = co_await again_until_done(self, kSendWait, SSH_AGAIN, [](YakClient *c, void *) {
        return ssh_blocking_flush(c->session, 0);
    });
    if (rc == kOverdue)
        co_return -1;
    if (rc == kLate) {
        note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
        log_error("Error: ssh_channel_write 0");
        co_return -1;
    }
    if (rc != SSH_OK) {
        note_failure(YAKV2_ERR_TRANSPORT);
        log_error("Error: ssh_channel_write: %s", escaped(ssh_get_error(self->session)).s);
        co_return -1;
    }
    co_return 0;
}

// Exactly `len` bytes, each read finding what has arrived; an end of the
// channel, or a wait of the time-out without data, fails it with the line
// libssh's reading with a time-out gave.
Task yak_client_recv_ssh(YakClient *self, uint8_t *pos, unsigned int len)
{
    if (!self->channel)
        co_return -1;
    int64_t deadline = kNoDeadline;
    while (len > 0) {
        co_await YakCheckpoint{self};
        const int n = ssh_channel_read_nonblocking(self->channel, pos, len, 0);
        if (n == SSH_ERROR) {
            note_failure(YAKV2_ERR_TRANSPORT);
            log_error("Error: ssh_channel_read_timeout: %s",
                      escaped(ssh_get_error(self->session)).s);
            co_return -1;
        }
        if (n > 0) {
            moved_on(pos, len, n, deadline);
            continue;
        }
        const Due due = n == SSH_EOF ? Due::timed_out : yak_due(self, deadline);
        if (due == Due::overdue)
            co_return -1;
        if (due == Due::timed_out) {
            // The end of the channel, or the time-out without data.
            if (n == SSH_EOF)
                note_failure(YAKV2_ERR_TRANSPORT);
            else
                note_failure(YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT);
            log_error("Error: ssh_channel_read_timeout reached an end");
            co_return -1;
        }
        co_await session_wait(self, deadline, kRecvWait);
    }
    co_return 0;
}

} // namespace steps

} // namespace yakv2
