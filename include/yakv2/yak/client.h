/*
 * The YAK client.
 *
 *   YakClient *c = yak_client_new(NULL, NULL, 0, 0, NULL, NULL);
 *   c->version = YAK_VERSION_1_1;
 *   yak_client_connect(c);
 *   int n = yak_client_request(c, opcode, &src.base, &snk.base);
 *   yak_client_disconnect(c);
 *   yak_client_free(c);
 *
 * A client runs over a direct TCP connection or, when created with the SSH
 * flag, through a direct TCP/IP forwarding channel of an SSH connection.
 * Every call blocks on the caller's thread; one client serves one call at a
 * time.
 */
#ifndef YAKV2_YAK_CLIENT_H
#define YAKV2_YAK_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include <yakv2/client-io.h>
#include <yakv2/export.h>
#include <yakv2/yak/yak.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libssh handles, declared here so that callers need no libssh headers. */
struct ssh_session_struct;
struct ssh_channel_struct;

typedef struct YakClient YakClient;

struct YakClient {
    /* Transport operations, chosen at creation. */
    int (*connect)(YakClient *self);
    int (*disconnect)(YakClient *self);
    int (*set_timeout)(YakClient *self, int seconds);
    int (*send)(YakClient *self, const void *buf, unsigned int len);
    int (*recv)(YakClient *self, void *buf, unsigned int len);

    struct ssh_session_struct *session; /* SSH transport only */
    struct ssh_channel_struct *channel; /* open forwarding channel, or NULL */
    long timeout;                       /* seconds, for every wait for data */
    int sock;                           /* direct transport, -1 when closed */
    char *host;                         /* direct transport only */
    char *port;                         /* direct transport only */
    bool use_password;                  /* SSH: password (1) or public key (0) */
    char *user;                         /* SSH password mode only */
    char *password;                     /* SSH password mode only */
    int32_t timedout;                   /* set to 1 when a direct receive timed out */
    uint8_t token[YAK_TOKEN_SIZE];      /* fetched at connect time in YAKv1.1 */
    uint16_t tid;
    uint16_t opcode;
    uint32_t insize;
    uint32_t incrc;
    uint32_t outsize;
    uint32_t outcrc;
    uint32_t sent;
    uint32_t cursor;
    uint32_t version;      /* YAK_VERSION_1_0 or YAK_VERSION_1_1, set by the caller */
    uint8_t business_type; /* first byte of every business header sent */
    YAK_PACKET packet;
};

/*
 * Creates a client. With `ssh` zero: a direct TCP client for `host`
 * (numeric address, default "127.0.0.1") and `port` (default "20002").
 * With `ssh` non-zero: an SSH client for the server `host`:`port` (default
 * "127.0.0.1":"22"), with password authentication when `use_password` is
 * non-zero (a NULL user or password is taken from the environment variables
 * YAKV2_SSH_USER and YAKV2_SSH_PASSWORD; without either, creation fails),
 * otherwise public-key authentication with "/etc/dropbear/id_rsa". The
 * server must be listed in "/etc/dropbear/known_hosts"; no SSH configuration
 * file is read. The strings are copied. Returns NULL on failure.
 */
YAKV2_EXPORT YakClient *yak_client_new(const char *host, const char *port, int ssh,
                                       int use_password, const char *user, const char *password);
/* Sets the time-out of every wait for data, in seconds; -1 for a negative value. */
YAKV2_EXPORT int yak_client_set_timeout(YakClient *self, int seconds);
/* Releases the client; it does not close an open connection. */
YAKV2_EXPORT void yak_client_free(YakClient *self);
/* Opens the transport, associates, and in YAKv1.1 fetches the token. */
YAKV2_EXPORT int yak_client_connect(YakClient *self);
/* Sends the disassociation and closes the transport. */
YAKV2_EXPORT int yak_client_disconnect(YakClient *self);
/* Runs one request; returns the reply size, or -1. */
YAKV2_EXPORT int yak_client_request(YakClient *self, uint16_t opcode, ClientSource *src,
                                    ClientSink *snk);

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_YAK_CLIENT_H */
