// SPDX-License-Identifier: MIT
// Creation and release of a LUX client.
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_internal.h"
#include "wire.h"
#include "reply_origin.h"
#include "trace.h"

namespace yakv2
{
namespace
{

constexpr const char *kDefaultHost = "127.0.0.1";
constexpr const char *kDefaultPort = "20002";
constexpr int kDefaultTimeout = 10;

// Every device on a segment answers a broadcast at once, and the replies
// arrive while the request is still fanning out, faster than any reader can
// take them. The kernel charges a full-size reply about 2.3 KiB against the
// receive buffer, so its default (about 208 KiB) holds some 90 of them and
// drops the rest. Room for 512 is asked for; the kernel doubles the value
// it is given.
constexpr int kReplyBurst = 512;
constexpr int kReplyCharge = 2304;
constexpr int kReceiveBuffer = kReplyBurst * kReplyCharge / 2;

// SO_RCVBUFFORCE passes the system's limit (net.core.rmem_max) where the
// process may (CAP_NET_ADMIN, as on a device running as root); otherwise
// SO_RCVBUF gives as much as that limit allows. A buffer already larger is
// kept. Either way the socket works, so nothing here fails the client.
void size_receive_buffer(int sock)
{
    int current = 0;
    socklen_t len = sizeof(current);
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 &&
        current >= 2 * kReceiveBuffer)
        return;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof(kReceiveBuffer)) < 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
}

// AI_ADDRCONFIG is left out on purpose: with a numeric IPv4 host it only
// adds a failure while loopback is the sole configured address, which is
// when a device talks to its own services before its network is up.
int lux_client_get_addr(LuxClient *client, const char *host, const char *port)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    const int rc =
        getaddrinfo(host ? host : kDefaultHost, port ? port : kDefaultPort, &hints, &res);
    if (rc != 0) {
        log_error("Error: getaddrinfo: %s", gai_strerror(rc));
        return -1;
    }
    if (res == nullptr) {
        log_error("Error: getaddrinfo returned empty result");
        return -1;
    }
    LuxPacket &p = client->packet;
    const socklen_t len =
        res->ai_addrlen < sizeof(p.addr) ? res->ai_addrlen : static_cast<socklen_t>(sizeof(p.addr));
    memcpy(&p.addr, res->ai_addr, len);
    p.addrlen = len;
    freeaddrinfo(res);
    return 0;
}

} // namespace
} // namespace yakv2

extern "C" LuxClient *lux_client_new(const char *host, const char *port)
{
    auto *state = static_cast<yakv2::LuxClientState *>(calloc(1, sizeof(yakv2::LuxClientState)));
    if (state == nullptr)
        return nullptr;
    LuxClient *client = &state->pub;
    client->timeout = yakv2::kDefaultTimeout;
    client->sock = -1;
    client->status = 0;
    yakv2::error_clear(state->errors.last);
    yakv2::lux_packet_init(&client->packet);
    if (yakv2::lux_client_get_addr(client, host, port) < 0) {
        lux_client_free(client);
        return nullptr;
    }
    state->home = client->packet.addr;
    state->home_len = client->packet.addrlen;
    yakv2::lux_request_dest_set(state);
    client->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client->sock < 0) {
        log_error("Error(%m): socket");
        lux_client_free(client);
        return nullptr;
    }
    const int on = 1;
    if (setsockopt(client->sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        log_error("Error(%m): setsockopt");
        lux_client_free(client);
        return nullptr;
    }
    yakv2::size_receive_buffer(client->sock);
    yakv2::lux_hdr_init(&client->packet.pkt.hdr);
    return client;
}

extern "C" const Yakv2Error *lux_client_last_error(const LuxClient *client)
{
    if (client == nullptr)
        return &yakv2::kNoClientError;
    return &reinterpret_cast<const yakv2::LuxClientState *>(client)->errors.last.e;
}

extern "C" int lux_client_reset_peer(LuxClient *client)
{
    if (client == nullptr) {
        errno = EINVAL;
        return -1;
    }
    yakv2::LuxClientState *state = yakv2::lux_state(client);
    client->packet.addr = state->home;
    client->packet.addrlen = state->home_len;
    yakv2::lux_request_dest_set(state);
    return 0;
}

void yakv2::lux_client_release(LuxClient *client)
{
    if (client->sock >= 0)
        close(client->sock);
    free(lux_state(client));
}

extern "C" void lux_client_free(LuxClient *client)
{
    if (client == nullptr)
        return;
    yakv2::LuxClientState *state = yakv2::lux_state(client);
    // From a log handler inside a reception: released when it returns.
    if (state->calls > 0) {
        state->free_asked = true;
        return;
    }
    yakv2::lux_client_release(client);
}
