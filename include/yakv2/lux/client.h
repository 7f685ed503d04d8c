/* SPDX-License-Identifier: MIT */
/*
 * The LUX client: one request datagram, then one reply datagram per
 * lux_client_recv_reply() call, over UDP to a numeric IPv4 address, which
 * may be a broadcast address.
 *
 *   LuxClient *c = lux_client_new(NULL, NULL);   // 127.0.0.1:20002
 *   lux_client_send_request(c, opcode, &src.base);
 *   int n = lux_client_recv_reply(c, opcode, &snk.base);
 *   lux_client_free(c);
 */
#ifndef YAKV2_LUX_CLIENT_H
#define YAKV2_LUX_CLIENT_H

#include <poll.h>
#include <stdint.h>

#include <yakv2/client-io.h>
#include <yakv2/error.h>
#include <yakv2/export.h>
#include <yakv2/lux/lux.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a call that found nothing to do yet. */
#ifndef YAKV2_PENDING
#define YAKV2_PENDING (-2)
#endif

#define LUX_STATUS_TIMEOUT 1
#define LUX_STATUS_OPCODE_MISMATCH 2

typedef struct LuxClient {
    int timeout; /* seconds to wait for a reply; 10 after creation */
    int sock;    /* the UDP socket, -1 when there is none */
    int status;  /* last event: LUX_STATUS_TIMEOUT or LUX_STATUS_OPCODE_MISMATCH; never cleared */
    LuxPacket packet;
} LuxClient;

/*
 * Host and port default to "127.0.0.1" and "20002". Returns NULL on failure.
 * The socket's receive buffer holds a burst of replies to a broadcast from a
 * few hundred responders: SO_RCVBUFFORCE with CAP_NET_ADMIN, otherwise as much
 * as SO_RCVBUF gives (net.core.rmem_max).
 */
YAKV2_EXPORT LuxClient *lux_client_new(const char *host, const char *port);
/*
 * Closes the socket and releases the client. Called from a log handler
 * inside a reception of this client, it takes effect when the reception
 * returns, which then returns -1.
 */
YAKV2_EXPORT void lux_client_free(LuxClient *client);
/* Sends one request with the source's payload (at most 1008 bytes). */
YAKV2_EXPORT int lux_client_send_request(LuxClient *client, uint16_t opcode, ClientSource *src);
/*
 * Receives one datagram; returns the reply payload size, or -1. A time-out
 * sets status to LUX_STATUS_TIMEOUT, a reply to another opcode to
 * LUX_STATUS_OPCODE_MISMATCH; call again for further replies (after a
 * broadcast request, each responder's). Each accepted reply's sender
 * becomes the destination of the next request (after a broadcast, the last
 * one accepted); after a unicast request, a datagram from any other sender
 * is dropped. So a client that broadcast once asks the last responder from
 * then on, until lux_client_reset_peer().
 */
YAKV2_EXPORT int lux_client_recv_reply(LuxClient *client, uint16_t opcode, ClientSink *snk);
/*
 * For an event loop: lux_client_recv_reply() when a datagram is waiting on
 * client->sock, otherwise YAKV2_PENDING, with nothing logged and nothing
 * changed. The caller polls client->sock for POLLIN and keeps its own
 * time-out.
 */
YAKV2_EXPORT_1_1 int lux_client_recv_reply_nowait(LuxClient *client, uint16_t opcode,
                                                  ClientSink *snk);

/*
 * Points the client at the host and port it was made for again, so that the
 * next request goes there (a broadcast address: to every responder) and not
 * to the last responder that answered. Returns 0, or -1 with EINVAL for a
 * NULL client. Nothing is sent and nothing is logged.
 */
YAKV2_EXPORT_1_2 int lux_client_reset_peer(LuxClient *client);

/*
 * Why the client's last lux_client_send_request() or lux_client_recv_reply()
 * failed (yakv2/error.h), kind YAKV2_ERR_NONE after one that succeeded: a
 * time-out is YAKV2_ERR_TIMEOUT, a reply to another opcode or from another
 * sender YAKV2_ERR_PROTOCOL (their text the warning line), a reply with an
 * error code YAKV2_ERR_PEER with that code. A lux_client_recv_reply_nowait()
 * that found nothing changes nothing. The record is the client's (valid
 * until lux_client_free()); NULL gives one of kind YAKV2_ERR_USAGE. A failed
 * lux_client_new() tells why in its log line only.
 */
YAKV2_EXPORT_1_2 const Yakv2Error *lux_client_last_error(const LuxClient *client);

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_LUX_CLIENT_H */
