/* SPDX-License-Identifier: MIT */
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
 * The calls above block on the caller's thread; one client serves one call
 * at a time.
 *
 * The same operations can be driven from the caller's event loop instead
 * (see "Driving a client from an event loop" below): begin one with a
 * _start call, then poll the descriptor yak_client_pollfd() names and call
 * yak_client_step() until the result is not YAKV2_PENDING. The blocking
 * calls are exactly that loop, so both give the same log lines and send the
 * same bytes.
 */
#ifndef YAKV2_YAK_CLIENT_H
#define YAKV2_YAK_CLIENT_H

#include <poll.h>
#include <stdbool.h>
#include <stdint.h>

#include <yakv2/client-io.h>
#include <yakv2/error.h>
#include <yakv2/export.h>
#include <yakv2/yak/yak.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libssh handles, declared here so that callers need no libssh headers. */
struct ssh_session_struct;
struct ssh_channel_struct;

/* The result of an operation that has begun but not ended. */
#ifndef YAKV2_PENDING
#define YAKV2_PENDING (-2)
#endif

typedef struct YakClient YakClient;

/*
 * The five transport slots, chosen at creation. The library calls them from
 * its operations; a caller may install its own (over a pipe, a test stream)
 * before connecting. What each slot must do:
 *
 *   connect     opens the transport. 0, or -1 after logging why; on failure
 *               it leaves nothing open that disconnect would have to close
 *               (sock -1, no channel).
 *   disconnect  closes whatever is open without waiting and sends no YAK
 *               bytes (the disassociation goes before it, through send; SSH
 *               sends its own channel close and disconnect messages).
 *               Returns 0; on a closed transport it does nothing.
 *   set_timeout stores the time-out of every later wait (self->timeout) and
 *               applies it to the transport. Does not log. Returns 0.
 *   send        writes all `len` bytes or fails: 0, or -1 after logging why.
 *               No wait may last longer than the time-out without progress
 *               (the library's own slots then log the send's error line).
 *   recv        fills exactly `len` bytes of `buf` or fails: 0, or -1 after
 *               logging why. A wait of the time-out without data fails it
 *               (direct: "Error: Receiving YAK packet exceeded timeout", and
 *               timedout set to 1; SSH: "Error: ssh_channel_read_timeout
 *               reached an end"), as does the end of the stream. With `len`
 *               == 0 nothing is consumed: the direct transport returns 0
 *               once the stream is readable (data or its end), the SSH one
 *               at once. Bytes that arrived beyond `len` are kept for the
 *               next receive, never dropped.
 *
 * Only the direct transport's slots log at info level (what is sent and
 * received); failures are logged by every slot, once. send and recv on a
 * transport that is not open fail: direct with "Bad file descriptor" lines,
 * SSH without a line.
 *
 * A caller installing its own slots provides all five with this contract,
 * and may block in them as long as the time-out allows. A client with any
 * slot replaced runs the blocking calls only (through the slots), and every
 * _start call on it returns -1 with an error line.
 */
struct YakClient {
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
/* Sets the time-out of every wait, in seconds; -1 for a negative value. It
 * bounds each wait, counted from the last progress, not a whole operation:
 * a peer that sends a byte now and then keeps an operation going. */
YAKV2_EXPORT int yak_client_set_timeout(YakClient *self, int seconds);
/* Bounds each operation that begins after it (connect, request, disconnect;
 * blocking or begun with a _start call) to `ms` milliseconds from its
 * call, its direct TCP connect and SSH handshake included: a wait that
 * would last beyond it ends the operation with -1 and the line
 * "Error: <call> exceeded its deadline of <ms> ms". 0, the default, sets
 * none; -1 for a negative value. A caller's own transport slots are
 * bounded only where they wait in the library's. */
YAKV2_EXPORT_1_2 int yak_client_set_deadline(YakClient *self, int ms);
/*
 * Releases the client; it does not close an open connection. Called from a
 * log handler inside one of the client's own calls, it takes effect when
 * that call returns (see "Abandoning" below).
 */
YAKV2_EXPORT void yak_client_free(YakClient *self);
/*
 * Opens the transport, associates, and in YAKv1.1 fetches the token.
 *
 * Reconnecting: a client is reused after any failure; no new client is
 * needed. After a failed connect the transport may still be open (the
 * association or the token failed after it opened): call
 * yak_client_disconnect() (its -1 then only says the disassociation could
 * not go out; the transport is closed either way), then connect again.
 * After a failed request the transport stays open as it was, whatever state
 * the peer is in: a peer that went away, a time-out or a refused reply all
 * leave it so, and only the caller knows whether to go on. To start over,
 * yak_client_disconnect() then yak_client_connect(), as many times as
 * wanted, with whatever pause between tries the caller chooses (the
 * examples double theirs up to a cap). A connect on a client whose
 * transport is still open (connected, or after a failed association or
 * token) first ends that conversation as yak_client_disconnect() would (the
 * disassociation, then the close), with the warning "Warning:
 * yak_client_connect: the transport is open: its conversation ends first",
 * and then connects; what that end meets (a peer gone) does not fail the
 * connect. Disconnecting first is still the clear way. The same holds for
 * the _start calls; a client abandoned by yak_client_disconnect() is closed
 * and ready to connect again.
 */
YAKV2_EXPORT int yak_client_connect(YakClient *self);
/* Sends the disassociation and closes the transport. */
YAKV2_EXPORT int yak_client_disconnect(YakClient *self);
/* Runs one request; returns the reply size, or -1. */
YAKV2_EXPORT int yak_client_request(YakClient *self, uint16_t opcode, ClientSource *src,
                                    ClientSink *snk);
/*
 * Why the client's last operation failed (yakv2/error.h): its kind, the
 * step, errno of the system call that failed, the peer's error code, and
 * the text of its first error line. An operation is a connect, request or
 * disconnect, blocking or begun with a _start call; its outcome is set
 * when it ends (kind YAKV2_ERR_NONE after a success) and stays until the
 * next one ends. A call refused at once (another operation in progress,
 * nothing to step, a negative time-out or deadline) sets YAKV2_ERR_USAGE
 * without touching the operation that runs. An operation ended by
 * yak_client_disconnect() during it, or from a log handler, ends
 * YAKV2_ERR_ABANDONED unless it had failed already. The record is the
 * client's (valid until yak_client_free()); NULL gives one of kind
 * YAKV2_ERR_USAGE. A failed yak_client_new() tells why in its log line only.
 */
YAKV2_EXPORT_1_2 const Yakv2Error *yak_client_last_error(const YakClient *self);

/*
 * Driving a client from an event loop.
 *
 *   int rc = yak_client_request_start(c, opcode, &src.base, &snk.base);
 *   while (rc == YAKV2_PENDING) {
 *       struct pollfd pfd;
 *       int ms = yak_client_pollfd(c, &pfd);
 *       int ready = poll(&pfd, 1, ms);
 *       rc = yak_client_step(c, ready > 0 ? pfd.revents : 0);
 *   }
 *
 * A _start call begins its operation and returns YAKV2_PENDING, or the
 * operation's result when it ended at once: 0 for connect and disconnect,
 * the reply size for a request, -1 after its log lines. One operation at a
 * time per client: a _start while one is in progress returns -1 with an
 * error line, and so does a _start on a client whose transport slots the
 * caller replaced.
 *
 * yak_client_pollfd() fills pfd->fd and pfd->events (POLLIN and/or POLLOUT)
 * with what the operation waits for and returns the milliseconds until that
 * wait times out or the operation's deadline passes, whichever is first (0:
 * step now), or -1 when the wait has no deadline (a direct connect has none
 * but the operation's; each wait of an SSH handshake has the time-out, as
 * libssh's own connect had). With no operation in progress it sets
 * pfd->fd to -1 and returns -1. The descriptor may change from one step to
 * the next.
 *
 * yak_client_step() advances the operation with the descriptor's revents (0
 * when the time-out passed or to just check) and returns YAKV2_PENDING or
 * the operation's result. A wait whose time-out has passed fails exactly as
 * the blocking call's does, with the same lines.
 *
 * Abandoning: yak_client_disconnect() or yak_client_free() during an
 * operation end it where it stands and close the transport without waiting;
 * yak_client_disconnect() then returns 0. Nothing more is sent: no
 * disassociation, and of a packet being sent only the bytes the system had
 * taken already (the peer may see a packet cut short). Direct: the socket is
 * closed, so the peer sees the end of the stream (a reset if replies were
 * left unread). SSH: the channel and the session are closed as libssh does
 * it, its close and disconnect messages written only as far as the socket
 * takes them at once. A connect abandoned while under way is closed the
 * same way. The source and sink of an abandoned request are closed, without
 * lines.
 *
 * From a log handler (yakv2/log.h) inside one of the client's own calls,
 * blocking or a step, both are deferred: the operation stops before it
 * sends or reads anything more, is abandoned as above when the call
 * returns, and the call returns -1 (after a free the client is gone);
 * yak_client_disconnect() itself returns 0 at once.
 *
 * In another process than the one that connected the client (a child after
 * fork()), yak_client_disconnect() and yak_client_free() send nothing (no
 * disassociation, no SSH close or disconnect message) and close only that
 * process's copies of the descriptors: the connection is still the
 * connecting process's.
 */
YAKV2_EXPORT_1_1 int yak_client_connect_start(YakClient *self);
YAKV2_EXPORT_1_1 int yak_client_request_start(YakClient *self, uint16_t opcode, ClientSource *src,
                                              ClientSink *snk);
YAKV2_EXPORT_1_1 int yak_client_disconnect_start(YakClient *self);
YAKV2_EXPORT_1_1 int yak_client_pollfd(const YakClient *self, struct pollfd *pfd);
YAKV2_EXPORT_1_1 int yak_client_step(YakClient *self, short revents);

/*
 * Keeping an event loop's watcher in step with the client.
 *
 *   yak_client_set_watch(c, on_watch, loop_data);
 *
 * After each _start call and each step, the client calls fn(ctx, fd,
 * events) when the descriptor or the events it waits on differ from what
 * it told last: events POLLIN and/or POLLOUT while an operation waits, 0
 * when no operation waits and the transport is open on `fd` (between
 * requests; the watcher may stay registered, asked for nothing). It calls
 * fn(ctx, -1, 0) before it closes the descriptor it told (disconnect,
 * abandoning, a failed connect, yak_client_free()), so the loop drops its
 * watcher while the descriptor is still the same one; a descriptor libssh
 * closed itself on an error is told as -1 at the end of that step. A
 * request whose waits stay on one descriptor for one direction calls fn
 * not at all after its first wait. The deadline is not told:
 * yak_client_pollfd() gives it after each step.
 *
 * Setting a hook tells it at once what the client waits on now, if
 * anything; a NULL fn removes the hook. fn runs inside the library's calls
 * and must not call back into the client. The blocking calls do not call
 * it, except to tell -1 before they close the descriptor. Returns 0, or -1
 * with EINVAL for a NULL client. The adapters in <yakv2/adapters/> are
 * built on it.
 */
typedef void (*YakClientWatch)(void *ctx, int fd, short events);
YAKV2_EXPORT_1_2 int yak_client_set_watch(YakClient *self, YakClientWatch fn, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_YAK_CLIENT_H */
