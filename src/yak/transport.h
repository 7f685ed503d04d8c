// The two transports behind a client's five slots (connect, disconnect,
// set_timeout, send, recv): a plain TCP connection (transport_direct.cc)
// and an SSH forwarding channel (transport_ssh.cc). Client creation
// (client.cc) installs one set.
#pragma once

#include <stdint.h>

#include "yakv2/yak/client.h"

namespace yakv2
{

// What a YAK client keeps beside its public record. yak_client_new()
// allocates both as one block, the public record first, so a YakClient
// pointer from the caller is also a pointer to this.
struct YakClientState {
    YakClient pub;
    // The direct transport's read-ahead: a receive into the start of the
    // packet reads up to the smallest YAKv1.1 business packet at once, and
    // the bytes beyond what it was asked for wait here for the next receive.
    uint8_t ahead_len;
    uint8_t ahead[YAK_PAYLOAD_OFFSET_V11 - YAK_CTRL_PACKET_SIZE];
    // The receive time-out the direct transport's socket holds, in ms; 0: none.
    int rcvtimeo_ms;
};

inline YakClientState *yak_state(YakClient *self)
{
    return reinterpret_cast<YakClientState *>(self);
}

// Direct TCP transport.
int yak_client_connect_direct(YakClient *self);
int yak_client_disconnect_direct(YakClient *self);
int yak_client_set_timeout_direct(YakClient *self, int seconds);
int yak_client_send_direct(YakClient *self, const void *buf, unsigned int len);
int yak_client_recv_direct(YakClient *self, void *buf, unsigned int len);

// SSH forwarding-channel transport.
int yak_client_connect_ssh(YakClient *self);
int yak_client_disconnect_ssh(YakClient *self);
int yak_client_set_timeout_ssh(YakClient *self, int seconds);
int yak_client_send_ssh(YakClient *self, const void *buf, unsigned int len);
int yak_client_recv_ssh(YakClient *self, void *buf, unsigned int len);

// Creation and release of the SSH half of a client: the session, its
// options and the credentials. init logs its own failure and returns -1;
// what it made is released by yak_client_release_ssh (called by
// yak_client_free).
int yak_client_init_ssh(YakClient *self, const char *host, const char *port, int use_password,
                        const char *user, const char *password);
void yak_client_release_ssh(YakClient *self);

// A wait of `seconds` in milliseconds, as poll() and libssh take it: a
// signed 32-bit count, so longer time-outs are cut to the largest one
// (about 24 days); 0 or less gives up at once.
inline int yak_timeout_ms(long seconds)
{
    if (seconds <= 0)
        return 0;
    if (seconds > INT32_MAX / 1000)
        return INT32_MAX;
    return static_cast<int>(seconds * 1000);
}

} // namespace yakv2
