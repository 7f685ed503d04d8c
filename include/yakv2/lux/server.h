/* SPDX-License-Identifier: MIT */
/*
 * The LUX responder: the other end of LuxClient, on one UDP socket.
 *
 *   static void on_request(void *user, LuxResponderRequest *req)
 *   {
 *       lux_responder_reply_buffer(req, "pong", 4);  (or later)
 *   }
 *   LuxResponder *r = lux_responder_new("0.0.0.0", "20002", on_request, NULL);
 *   lux_responder_run(r);                 (until lux_responder_stop)
 *   lux_responder_free(r);
 *
 * Each valid request datagram goes to the handler; a reply leaves from the
 * address and port the request was sent to (so a responder bound to
 * 0.0.0.0 on a host with several addresses answers as the client expects;
 * a broadcast is answered from the receiving interface's address), with the
 * request's opcode and the reply's size and checksum, or with an error code.
 * A datagram that is short, too long, of a size its header does not say, or
 * with a wrong checksum is dropped with a warning line.
 *
 * Driving it from an event loop: lux_responder_pollfd() names the socket
 * and POLLIN (it returns -1: no time-out of its own), then
 * lux_responder_step(). Handlers run inside the step and the run; from
 * there a program may answer any request and call lux_responder_stop().
 * The library starts no threads and takes no locks.
 */
#ifndef YAKV2_LUX_SERVER_H
#define YAKV2_LUX_SERVER_H

#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>

#include <yakv2/client-io.h>
#include <yakv2/export.h>
#include <yakv2/lux/lux.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Requests answered later, at most, by default (lux_responder_set_max_pending). */
#define LUX_RESPONDER_DEFAULT_MAX_PENDING 256

typedef struct LuxResponder LuxResponder;

/*
 * One request. The library owns the record; it is valid from the handler
 * until the request is answered. `payload` is valid during the handler only.
 */
typedef struct LuxResponderRequest {
    LuxResponder *responder;
    uint16_t opcode;
    uint16_t size;           /* payload bytes */
    const uint8_t *payload;  /* during the handler only */
    LUX_HDR hdr;             /* the request's header, in host order */
    struct sockaddr_in peer; /* the client */
    struct in_addr local;    /* the address the reply leaves from: a handler may set
                                another of the host's (INADDR_ANY: the route's choice) */
    int ifindex;             /* the interface the request came in on */
} LuxResponderRequest;

typedef void (*lux_responder_handler_fn)(void *user, LuxResponderRequest *req);

/* Binds a UDP socket to `host` (numeric IPv4, default "127.0.0.1") and
 * `port` (default "20002"; "0" takes a free one). Only a broadcast address
 * is shared with other responders; on a unicast address or 0.0.0.0 a second
 * one fails with EADDRINUSE. NULL after an error line (errno set when the
 * socket could not be bound). */
YAKV2_EXPORT_1_2 LuxResponder *lux_responder_new(const char *host, const char *port,
                                                 lux_responder_handler_fn handler, void *user);
/* Releases the responder; requests not answered are dropped. */
YAKV2_EXPORT_1_2 void lux_responder_free(LuxResponder *responder);
YAKV2_EXPORT_1_2 int lux_responder_port(const LuxResponder *responder);
/* How many requests may wait for a late answer; beyond it a request is
 * dropped with a warning. -1 for a count below 1. */
YAKV2_EXPORT_1_2 int lux_responder_set_max_pending(LuxResponder *responder, int count);
YAKV2_EXPORT_1_2 int lux_responder_pollfd(const LuxResponder *responder, struct pollfd *pfd);
/* Takes the datagrams that have arrived, without waiting: 0, or -1. */
YAKV2_EXPORT_1_2 int lux_responder_step(LuxResponder *responder, short revents);
/* Serves until lux_responder_stop(): 0, or -1 when the wait fails. */
YAKV2_EXPORT_1_2 int lux_responder_run(LuxResponder *responder);
/* Safe in a signal handler. */
YAKV2_EXPORT_1_2 void lux_responder_stop(LuxResponder *responder);

/*
 * The answer, once: the source's bytes (at most LUX_MAX_PAYLOAD; a longer
 * or failing source is answered with error code LUX_RESPONDER_ERROR_REPLY,
 * logged), memory, or an error code (1 to 255). The source is read and
 * closed before the call returns. 0 when the reply was sent, -1 otherwise;
 * the request is over either way.
 */
#define LUX_RESPONDER_ERROR_REPLY 0x27
YAKV2_EXPORT_1_2 int lux_responder_reply(LuxResponderRequest *req, ClientSource *src);
YAKV2_EXPORT_1_2 int lux_responder_reply_buffer(LuxResponderRequest *req, const void *data,
                                                uint16_t size);
YAKV2_EXPORT_1_2 int lux_responder_reply_error(LuxResponderRequest *req, uint8_t code);

/*
 * The packet hook, for a test responder that misbehaves on purpose: each
 * reply datagram, sealed, is shown to the hook before it is sent. The hook
 * may change its bytes and its length (up to `room`, twice a datagram's
 * largest size, so a datagram too long can be sent; a checksum it wants right
 * again is its own to compute) and returns what becomes of it:
 * LUX_RESPONDER_PACKET_SEND, LUX_RESPONDER_PACKET_DROP (nothing sent) or
 * LUX_RESPONDER_PACKET_TWICE (sent two times). A reply held back is the
 * handler's to make: it may answer later.
 */
typedef struct LuxResponderPacket {
    LuxResponderRequest *request; /* the request answered */
    uint8_t *bytes;               /* the datagram; the hook may change it */
    uint32_t length;              /* its length; the hook may change it, up to room */
    uint32_t room;
} LuxResponderPacket;

#define LUX_RESPONDER_PACKET_SEND 0
#define LUX_RESPONDER_PACKET_DROP 1
#define LUX_RESPONDER_PACKET_TWICE 2

typedef int (*lux_responder_packet_fn)(void *user, LuxResponderPacket *packet);
/* Sets the hook (NULL: none), called with `user`. */
YAKV2_EXPORT_1_2 void lux_responder_set_packet_hook(LuxResponder *responder,
                                                    lux_responder_packet_fn hook, void *user);

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_LUX_SERVER_H */
