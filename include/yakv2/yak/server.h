/* SPDX-License-Identifier: MIT */
/*
 * The YAK service: the other end of YakClient, serving any number of
 * associations from one thread.
 *
 *   static void on_request(void *user, YakServerRequest *req)
 *   {
 *       yak_server_reply_buffer(req, "pong", 4);  (or later, from another event)
 *   }
 *   YakServerHandlers h = {.request = on_request};
 *   YakServer *s = yak_server_new("127.0.0.1", "20002", &h, NULL);
 *   yak_server_run(s);                    (until yak_server_stop)
 *   yak_server_free(s);
 *
 * The library keeps the protocol's duties: the association in both
 * dialects (other versions refused), a fresh 32-byte token per association
 * (the YAKv1.1 token request, the association's first request with
 * opcode 1, is answered here and never reaches a handler; a later opcode 1
 * does), the pushed chunks with their cursors and checksums, the pulled
 * reply with its size, cursors and CRC-32, YAKv1.0's one packet each way,
 * the disassociation and the time-out of a silent client. A handler sees
 * what a request means: its opcode, business type, dialect, peer and token,
 * and its payload.
 *
 * Bad input (a bad checksum, a wrong version, a size beyond the packet,
 * garbage, a disconnect mid-packet) ends that one association; a request
 * out of place (a cursor, a total size or a checksum that disagrees, a
 * request over the limit) is refused with one of the business error codes
 * below and the association goes on. Nothing is allocated on a client's
 * word: a packet buffer is taken from the server's pool only while a
 * packet is in flight.
 *
 * Driving a server from an event loop, as with the clients:
 *
 *   for (;;) {
 *       struct pollfd pfd;
 *       int ms = yak_server_pollfd(s, &pfd);
 *       int ready = poll(&pfd, 1, ms);
 *       yak_server_step(s, ready > 0 ? pfd.revents : 0);
 *   }
 *
 * The descriptor stays the same for the server's life (one descriptor
 * stands for the listening socket and every association), so a loop may
 * watch it once for POLLIN and call yak_server_step() when it is readable
 * or when the time-out yak_server_pollfd() returned has passed.
 *
 * Handlers run inside yak_server_step() and yak_server_run(). From a
 * handler a program may call yak_server_reply*() (of any request),
 * yak_server_stop() and the setters; yak_server_step(), yak_server_run()
 * and yak_server_free() are refused there with an error line. The library
 * starts no threads and takes no locks: one thread uses a server at a time.
 */
#ifndef YAKV2_YAK_SERVER_H
#define YAKV2_YAK_SERVER_H

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include <yakv2/client-io.h>
#include <yakv2/export.h>
#include <yakv2/yak/yak.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Business error codes the server itself answers with; a handler's own
 * codes are its business (1 to 255; the ones here are best left to the
 * server).
 */
#define YAK_SERVER_ERROR_HANDLER 0x10            /* the handler had no answer for it */
#define YAK_SERVER_ERROR_REPLY_TOO_LARGE 0x11    /* a YAKv1.0 reply beyond one packet */
#define YAK_SERVER_ERROR_CHUNK_OUT_OF_PLACE 0x21 /* a cursor or total size that disagrees */
#define YAK_SERVER_ERROR_REQUEST_CHECKSUM 0x22   /* a payload unlike its announced CRC-32 */
#define YAK_SERVER_ERROR_NO_REPLY_TO_PULL 0x23   /* a pull outside a reply */
#define YAK_SERVER_ERROR_PULL_OUT_OF_PLACE 0x24  /* a pull whose cursor is not the reply's */
#define YAK_SERVER_ERROR_REQUEST_TOO_LARGE 0x25  /* over yak_server_set_max_request() */
#define YAK_SERVER_ERROR_REQUEST_STORE 0x26      /* the request's sink failed */
#define YAK_SERVER_ERROR_REPLY_SOURCE 0x27       /* the reply's source failed */

/* Defaults of the limits. */
#define YAK_SERVER_DEFAULT_MAX_REQUEST (64u * 1024u * 1024u)
#define YAK_SERVER_DEFAULT_MAX_ASSOCIATIONS 1024
#define YAK_SERVER_DEFAULT_TIMEOUT 60

typedef struct YakServer YakServer;

/*
 * One request, as a handler sees it. The library owns the record; the
 * fields are read only. It stays valid from the sink (or request) handler
 * until the request is over: the done handler, or, without one, the reply
 * call of a request whose reply needs nothing kept (an error code, or an
 * association already gone).
 */
typedef struct YakServerRequest {
    YakServer *server;
    uint16_t opcode;
    uint8_t business_type;
    uint8_t version;             /* YAK_VERSION_1_0 or YAK_VERSION_1_1 */
    uint16_t tid;                /* the transaction ID (0 in YAKv1.0) */
    uint32_t size;               /* the request payload's size */
    const uint8_t *token;        /* YAK_TOKEN_SIZE bytes: the association's token */
    const uint8_t *payload;      /* in the request handler, when no sink took the payload */
    const struct sockaddr *peer; /* the client's address */
    socklen_t peer_len;
    uint32_t association; /* a number for the association, unique while the server lives */
    void *data;           /* the handlers' own, for this request: NULL until they set it */
} YakServerRequest;

/*
 * The handlers, all called with the `user` pointer given to yak_server_new.
 *
 *   sink     (optional) when the first chunk of a request arrives: the
 *            sink for its payload (the caller's, kept alive until done),
 *            or NULL: the payload is then given in req->payload, and a
 *            request longer than one packet's payload (YAK_MAX_PAYLOAD) is
 *            refused with YAK_SERVER_ERROR_REQUEST_STORE. The sink is
 *            opened, written at each chunk's cursor and closed by the
 *            library before the request handler is called.
 *   request  (required) once the payload is complete and checked: answer
 *            with yak_server_reply*() now or later, exactly once.
 *   done     (optional) once the request is over: its reply was sent to
 *            the end (result 0) or the association ended first (-1). The
 *            sink and source the handlers gave may be released then. It is
 *            called for every request that reached the sink or request
 *            handler, and may run inside a yak_server_reply*() call.
 */
typedef struct YakServerHandlers {
    ClientSink *(*sink)(void *user, YakServerRequest *req);
    void (*request)(void *user, YakServerRequest *req);
    void (*done)(void *user, YakServerRequest *req, int result);
} YakServerHandlers;

/*
 * Listens on `host` (a numeric IPv4 or IPv6 address, default "127.0.0.1")
 * and `port` (default "20002"; "0" takes a free one, see yak_server_port).
 * The handlers are copied. Returns NULL after an error line.
 */
YAKV2_EXPORT_1_2 YakServer *yak_server_new(const char *host, const char *port,
                                           const YakServerHandlers *handlers, void *user);
/* Closes every association (their requests' done handlers run) and
 * releases the server. Refused from a handler. */
YAKV2_EXPORT_1_2 void yak_server_free(YakServer *server);
/* The port the server listens on. */
YAKV2_EXPORT_1_2 int yak_server_port(const YakServer *server);

/* Limits: the largest request payload (bytes), the associations at once,
 * the seconds a client may stay silent (0: no limit). -1 for a value out of
 * range. The time-out applies to the waits under way at once; the other
 * limits from the next request or association. */
YAKV2_EXPORT_1_2 int yak_server_set_max_request(YakServer *server, uint32_t bytes);
YAKV2_EXPORT_1_2 int yak_server_set_max_associations(YakServer *server, int count);
YAKV2_EXPORT_1_2 int yak_server_set_timeout(YakServer *server, int seconds);
/* The associations open now. */
YAKV2_EXPORT_1_2 int yak_server_associations(const YakServer *server);

/* The event loop's part: the descriptor, POLLIN, and the milliseconds to
 * the next time-out (-1: none; 0: step now). */
YAKV2_EXPORT_1_2 int yak_server_pollfd(const YakServer *server, struct pollfd *pfd);
/* Does what is ready, without waiting: 0, or -1 (called from a handler). */
YAKV2_EXPORT_1_2 int yak_server_step(YakServer *server, short revents);
/* Serves until yak_server_stop(): 0, or -1 when the wait fails. */
YAKV2_EXPORT_1_2 int yak_server_run(YakServer *server);
/* Makes yak_server_run() return after what it is doing. Safe in a signal handler. */
YAKV2_EXPORT_1_2 void yak_server_stop(YakServer *server);

/*
 * The answer to a request, once. yak_server_reply streams the source (the
 * caller's, kept alive until done): opened, its size and checksum taken,
 * read chunk by chunk as the client pulls, closed at the end. A YAKv1.0
 * reply longer than YAK_MAX_PAYLOAD becomes YAK_SERVER_ERROR_REPLY_TOO_LARGE,
 * logged. yak_server_reply_buffer serves `size` bytes of memory the same
 * way (kept alive until done, too). yak_server_reply_error answers with a
 * business error code (1 to 255). Each returns 0, or -1 when the request
 * cannot be answered any more (its association has ended; the done handler
 * then has run with -1) or was answered already.
 */
YAKV2_EXPORT_1_2 int yak_server_reply(YakServerRequest *req, ClientSource *src);
YAKV2_EXPORT_1_2 int yak_server_reply_buffer(YakServerRequest *req, const void *data,
                                             uint32_t size);
YAKV2_EXPORT_1_2 int yak_server_reply_error(YakServerRequest *req, uint8_t code);

/*
 * The packet hook, for a test service that misbehaves on purpose: a
 * correct server cannot send a wrong checksum, a stray transaction ID, half
 * a packet or nothing at all, and a service that stands in for a faulty
 * device has to. Each packet the server is about to send (the association's
 * control packets and every answer to a request) is shown to the hook
 * first, in wire order with its checksum sealed. The hook may change its
 * bytes and its length (up to `room`; a checksum it wants right again is its
 * own to compute), hold it back for `delay_ms` while the other associations
 * go on, and return what becomes of it:
 *
 *   YAK_SERVER_PACKET_SEND    sent as the hook left it
 *   YAK_SERVER_PACKET_DROP    nothing of it is sent; the server goes on as
 *                             if it had been
 *   YAK_SERVER_PACKET_CLOSE   the association ends once the bytes have left
 *   YAK_SERVER_PACKET_UNSENT  sent as the hook left it, but a reply chunk
 *                             counts as not sent: the client's pull at its
 *                             cursor is answered with it (a hook that
 *                             answers the last pushed chunk with a PUSH
 *                             reply, for one)
 *
 * The hook runs where handlers run, under their rules. A server without
 * one (the default) sends what the protocol says.
 */
typedef struct YakServerPacket {
    uint32_t association;      /* as in YakServerRequest */
    YakServerRequest *request; /* the request answered; NULL for control packets */
    unsigned index;            /* the request's answer packets sent before this one */
    uint8_t *bytes;            /* the packet; the hook may change it */
    uint32_t length;           /* its length; the hook may change it, up to room */
    uint32_t room;
    int delay_ms; /* 0; the hook may set how long the packet waits */
} YakServerPacket;

#define YAK_SERVER_PACKET_SEND 0
#define YAK_SERVER_PACKET_DROP 1
#define YAK_SERVER_PACKET_CLOSE 2
#define YAK_SERVER_PACKET_UNSENT 3

typedef int (*yak_server_packet_fn)(void *user, YakServerPacket *packet);
/* Sets the hook (NULL: none), called with `user`. */
YAKV2_EXPORT_1_2 void yak_server_set_packet_hook(YakServer *server, yak_server_packet_fn hook,
                                                 void *user);

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_YAK_SERVER_H */
