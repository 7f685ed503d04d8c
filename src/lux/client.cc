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
#include "yakv2/log.h"

namespace yakv2
{
namespace
{

constexpr const char *kDefaultHost = "127.0.0.1";
constexpr const char *kDefaultPort = "20002";
constexpr int kDefaultTimeout = 10;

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
    yakv2::lux_packet_init(&client->packet);
    if (yakv2::lux_client_get_addr(client, host, port) < 0) {
        lux_client_free(client);
        return nullptr;
    }
    yakv2::lux_request_dest_set(state);
    client->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client->sock < 0) {
        log_error("Error(%s): socket", strerror(errno));
        lux_client_free(client);
        return nullptr;
    }
    const int on = 1;
    if (setsockopt(client->sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        log_error("Error(%s): setsockopt", strerror(errno));
        lux_client_free(client);
        return nullptr;
    }
    yakv2::lux_hdr_init(&client->packet.pkt.hdr);
    return client;
}

extern "C" void lux_client_free(LuxClient *client)
{
    if (client == nullptr)
        return;
    if (client->sock >= 0)
        close(client->sock);
    free(yakv2::lux_state(client));
}
