// SPDX-License-Identifier: MIT
// Creation, time-out and release of a YAK client, and which form of its
// transport the layers above use.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#if YAKV2_SSH
#include <libssh/libssh.h>
#endif

#include "transport.h"
#include "trace.h"

namespace yakv2
{
namespace
{

constexpr long kDefaultTimeout = 20;
constexpr const char *kDefaultHost = "127.0.0.1";
constexpr const char *kDefaultPort = "20002";

// Installs the five operations of a transport.
void yak_client_use(YakClient *self, const YakTransportSteps &steps)
{
    // Kept beside the public slots so that yak_slots_own can later tell whether a slot still holds
    // what was installed here.
    yak_state(self)->steps = &steps;
    self->connect = steps.connect;
    self->disconnect = steps.disconnect;
    self->set_timeout = steps.set_timeout;
    self->send = steps.send;
    self->recv = steps.recv;
}

// A caller's own slot failed: the transport's failure, unless what it
// called of the library's said more.
int by_slot(int rc, int kind)
{
    if (rc < 0)
        note_failure(kind);
    return rc;
}

} // namespace

int yak_transport_fd(const YakClient *self)
{
#if YAKV2_SSH
    if (self->session != nullptr) {
        // libssh closes its socket itself on some errors; it then reports none.
        const socket_t fd = ssh_get_fd(self->session);
        return fd == SSH_INVALID_SOCKET ? -1 : fd;
    }
#endif
    return self->sock;
}

bool yak_transport_open(const YakClient *self)
{
    return yak_transport_fd(self) >= 0 || self->channel != nullptr;
}

bool yak_disassoc_after_failed_connect(const YakClient *self)
{
    const YakTransportSteps *steps = yak_state(self)->steps;
    return steps && steps->disassoc_after_failed_connect && self->connect == steps->connect;
}

void yak_mark_connected(YakClient *self)
{
    yak_state(self)->connected_by = getpid();
}

bool yak_connected_here(const YakClient *self)
{
    const pid_t by = yak_state(self)->connected_by;
    return by == 0 || by == getpid();
}

void yak_client_release(YakClient *self)
{
    yak_watch_closing(self);
#if YAKV2_SSH
    yak_client_release_ssh(self);
#endif
    free(self->user);
    free(self->host);
    free(self->port);
    free(yak_state(self)->spill);
    yak_state(self)->~YakClientState();
    free(self);
}

Task yak_stopped(YakClient *self)
{
    co_await YakCheckpoint{self};
    co_return -1;
}

// The library's own steps are handed over as they are, and a caller's slot
// is called at once, with no frame of this call's around them: a Task a
// handler stopped suspends at the checkpoint instead (nothing is sent or
// read), and past here each step has its own before every use of the
// transport.
Task yak_transport_connect(YakClient *self)
{
    if (yak_stop_asked(self))
        return yak_stopped(self);
    if (yak_slots_own(self))
        return yak_state(self)->steps->connect_step(self);
    return Task::ready(by_slot(self->connect(self), YAKV2_ERR_CONNECT));
}

Task yak_transport_send(YakClient *self, const void *buf, unsigned int len)
{
    if (yak_stop_asked(self))
        return yak_stopped(self);
    if (yak_slots_own(self))
        return yak_state(self)->steps->send_step(self, static_cast<const uint8_t *>(buf), len);
    return Task::ready(by_slot(self->send(self, buf, len), YAKV2_ERR_TRANSPORT));
}

Task yak_transport_recv(YakClient *self, void *buf, unsigned int len)
{
    if (yak_stop_asked(self))
        return yak_stopped(self);
    if (yak_slots_own(self))
        return yak_state(self)->steps->recv_step(self, static_cast<uint8_t *>(buf), len);
    return Task::ready(by_slot(self->recv(self, buf, len), YAKV2_ERR_TRANSPORT));
}

} // namespace yakv2

extern "C" {

YakClient *yak_client_new(const char *host, const char *port, int ssh, int use_password,
                          const char *user, const char *password)
{
    void *block = calloc(1, sizeof(yakv2::YakClientState));
    if (!block)
        return nullptr;
    auto *state = new (block) yakv2::YakClientState();
    YakClient *self = &state->pub;
    self->sock = -1;
    self->timedout = 0;
    yakv2::error_clear(state->errors.last);
    self->timeout = yakv2::kDefaultTimeout;
    self->packet.ctrl_hdr.major_ver = 1;
    self->packet.ctrl_hdr.minor_ver = 1;
    self->packet.ctrl_hdr.code = 0;
    self->packet.ctrl_hdr.reserved1 = 0;

    if (!ssh) {
        self->host = strdup(host ? host : yakv2::kDefaultHost);
        self->port = strdup(port ? port : yakv2::kDefaultPort);
        if (!self->host || !self->port) {
            log_error("Error: yak_client_new: out of memory");
            yak_client_free(self);
            return nullptr;
        }
        yakv2::yak_client_use(self, yakv2::kYakDirect);
        return self;
    }

#if YAKV2_SSH
    if (yakv2::yak_client_init_ssh(self, host, port, use_password, user, password) < 0) {
        yak_client_free(self);
        return nullptr;
    }
    yakv2::yak_client_use(self, yakv2::kYakSsh);
    return self;
#else
    (void)use_password;
    (void)user;
    (void)password;
    log_error("Error: yak_client_new: built without SSH support");
    yak_client_free(self);
    return nullptr;
#endif
}

int yak_client_set_timeout(YakClient *self, int seconds)
{
    if (seconds < 0) {
        const yakv2::Refusal refusal(yakv2::yak_state(self)->errors);
        return -1;
    }
    return self->set_timeout(self, seconds);
}

void yak_client_free(YakClient *self)
{
    if (!self)
        return;
    yakv2::YakClientState *state = yakv2::yak_state(self);
    // From inside one of this client's calls (a log handler), and an
    // operation in progress alike: the call ends, abandoning the operation
    // (its transport closed unsent), and then releases the client.
    if (yakv2::yak_in_call(self)) {
        state->free_asked = true;
        return;
    }
    if (yakv2::yak_op_busy(self)) {
        state->free_asked = true;
        const yakv2::ClientCall call(self);
        return;
    }
    yakv2::yak_client_release(self);
}

} // extern "C"
