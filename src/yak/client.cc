// Creation, time-out and release of a YAK client.
#include <stdlib.h>
#include <string.h>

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
void yak_client_use_direct(YakClient *self)
{
    self->connect = yak_client_connect_direct;
    self->disconnect = yak_client_disconnect_direct;
    self->set_timeout = yak_client_set_timeout_direct;
    self->send = yak_client_send_direct;
    self->recv = yak_client_recv_direct;
}

void yak_client_use_ssh(YakClient *self)
{
    self->connect = yak_client_connect_ssh;
    self->disconnect = yak_client_disconnect_ssh;
    self->set_timeout = yak_client_set_timeout_ssh;
    self->send = yak_client_send_ssh;
    self->recv = yak_client_recv_ssh;
}

} // namespace
} // namespace yakv2

extern "C" {

YakClient *yak_client_new(const char *host, const char *port, int ssh, int use_password,
                          const char *user, const char *password)
{
    auto *state = static_cast<yakv2::YakClientState *>(calloc(1, sizeof(yakv2::YakClientState)));
    if (!state)
        return nullptr;
    YakClient *self = &state->pub;
    self->sock = -1;
    self->timedout = 0;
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
        yakv2::yak_client_use_direct(self);
        return self;
    }

    if (yakv2::yak_client_init_ssh(self, host, port, use_password, user, password) < 0) {
        yak_client_free(self);
        return nullptr;
    }
    yakv2::yak_client_use_ssh(self);
    return self;
}

int yak_client_set_timeout(YakClient *self, int seconds)
{
    if (seconds < 0)
        return -1;
    return self->set_timeout(self, seconds);
}

void yak_client_free(YakClient *self)
{
    yakv2::yak_client_release_ssh(self);
    free(self->user);
    free(self->host);
    free(self->port);
    free(self);
}

} // extern "C"
