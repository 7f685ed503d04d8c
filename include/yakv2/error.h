/* SPDX-License-Identifier: MIT */
/*
 * Why a call failed, for a program to read. Every YAK and LUX client keeps
 * the outcome of its last operation in a Yakv2Error, read with
 * yak_client_last_error() or lux_client_last_error():
 *
 *   if (yak_client_request(c, opcode, &src.base, &snk.base) < 0) {
 *       const Yakv2Error *e = yak_client_last_error(c);
 *       if (e->kind == YAKV2_ERR_TIMEOUT)
 *           ...;                       // retry later
 *       fprintf(stderr, "request failed: %s\n", e->text);
 *   }
 *
 * The log lines are for people and stay as they are; this record is what a
 * program decides on. It is filled whatever the log handler does with the
 * lines, whether one is installed or not, and with the trace on or off.
 */
#ifndef YAKV2_ERROR_H
#define YAKV2_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* What failed (Yakv2Error.kind). */
#define YAKV2_ERR_NONE 0       /* the last operation succeeded */
#define YAKV2_ERR_USAGE 1      /* the call cannot be made so: busy, nothing to step, bad argument */
#define YAKV2_ERR_CONNECT 2    /* the transport could not be opened (detail: which step) */
#define YAKV2_ERR_AUTH 3       /* SSH: the server's key, or the server refused the user */
#define YAKV2_ERR_TIMEOUT 4    /* a wait's time-out or the operation's deadline passed */
#define YAKV2_ERR_PEER 5       /* the peer answered with an error code (peer_code) */
#define YAKV2_ERR_CHECKSUM 6   /* a packet or the whole reply failed its CRC-32 */
#define YAKV2_ERR_PROTOCOL 7   /* the peer's answer does not fit the exchange */
#define YAKV2_ERR_TRANSPORT 8  /* sending or receiving failed, or the peer closed the stream */
#define YAKV2_ERR_SOURCE 9     /* the request's source failed (a file: sys_errno) */
#define YAKV2_ERR_SINK 10      /* the reply's sink failed (a file: sys_errno) */
#define YAKV2_ERR_ABANDONED 11 /* ended by yak_client_disconnect() or _free() during it */
#define YAKV2_ERR_SYSTEM 12    /* the system refused a resource: memory, a socket, a wait */

/* Which step, for the kinds that have several (Yakv2Error.detail); 0 otherwise. */
#define YAKV2_ERR_DETAIL_NONE 0
#define YAKV2_ERR_AT_TCP 1        /* CONNECT: the TCP connection (direct transport) */
#define YAKV2_ERR_AT_SSH 2        /* CONNECT: the SSH connection and key exchange */
#define YAKV2_ERR_AT_FORWARD 3    /* CONNECT: the server did not open the forwarding channel */
#define YAKV2_ERR_HOST_UNKNOWN 4  /* AUTH: the server is not in the known-hosts file */
#define YAKV2_ERR_HOST_CHANGED 5  /* AUTH: it offers another key than the file lists */
#define YAKV2_ERR_HOST_KEY_TYPE 6 /* AUTH: the file lists a key of another type for it */
#define YAKV2_ERR_HOST_NO_FILE 7  /* AUTH: the known-hosts file is missing or unreadable */
#define YAKV2_ERR_HOST_CHECK 8    /* AUTH: the server's key could not be checked */
#define YAKV2_ERR_PASSWORD 9      /* AUTH: the server refused the password */
#define YAKV2_ERR_PUBLIC_KEY 10   /* AUTH: the server refused the key, or it cannot be loaded */
#define YAKV2_ERR_MANAGEMENT 11   /* PEER: the code is the control header's */
#define YAKV2_ERR_BUSINESS 12     /* PEER: the code is the business header's */
#define YAKV2_ERR_WAIT 13         /* TIMEOUT: one wait lasted the client's time-out */
#define YAKV2_ERR_DEADLINE 14     /* TIMEOUT: the operation's deadline passed */
#define YAKV2_ERR_OTHER_OPCODE 15 /* PROTOCOL: a LUX reply to another opcode */
#define YAKV2_ERR_OTHER_SENDER                                                                     \
    16 /* PROTOCOL: a LUX datagram from elsewhere than the request went */

#define YAKV2_ERROR_TEXT_SIZE 256

typedef struct Yakv2Error {
    int kind;      /* YAKV2_ERR_NONE .. YAKV2_ERR_SYSTEM */
    int detail;    /* YAKV2_ERR_AT_..., _HOST_..., where the kind has several steps */
    int sys_errno; /* the system's error number of the call that failed, or 0 */
    int peer_code; /* the error code the peer answered with, or -1 */
    /* The first error line the failure logged, as a log handler gets it
       but without its line end (for a LUX time-out, a reply to another
       opcode or from another sender, the warning), cut to fit; "" when it
       logged none. */
    char text[YAKV2_ERROR_TEXT_SIZE];
} Yakv2Error;

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_ERROR_H */
