// SPDX-License-Identifier: MIT
/*
 * The plain clients and peers of the benchmark: the protocols written out
 * with sockets and zlib's crc32 alone, no code of the library, so that
 * their times are what the protocols cost on this machine.
 *
 * YAK: the client associates, fetches its token and runs YAKv1.1 requests
 * (chunks of at most 8156 bytes, every chunk acknowledged or pulled, every
 * checksum computed and checked); the peer echoes a request, or answers an
 * empty one with 32 bytes.
 * LUX: the responder echoes a request's payload; the plain LUX client checks
 * every reply as a LUX client must; the plain UDP client and echo move bare
 * datagrams of the same length.
 */
#ifndef YAKV2_BENCH_PLAIN_H
#define YAKV2_BENCH_PLAIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The placeholder stored in a checksum field while its packet's CRC-32 is computed. */
#define PLAIN_PLACEHOLDER 0x59414B32u
#define PLAIN_YAK_PACKET 8192
#define PLAIN_YAK_MAX_PAYLOAD 8156
#define PLAIN_YAK_EMPTY_REPLY 32
#define PLAIN_LUX_PACKET 1024

/*
 * Both formats keep their CRC-32 at offset 12, big-endian, computed with the
 * placeholder stored there least significant byte first.
 */
uint32_t plain_packet_crc(uint8_t *pkt, uint32_t len);
void plain_seal(uint8_t *pkt, uint32_t len);

/* A listening TCP or UDP socket on 127.0.0.1, on a port the kernel picks. */
int plain_listen(int tcp, int *port);
/* A socket connected to 127.0.0.1:port whose receives give up after timeout_s. */
int plain_connect(int tcp, int port, int timeout_s);

/* YAK peer: accepts on `lfd` until killed, one child process a connection. */
void plain_yak_peer(int lfd);

/* A peer's state of one transfer: the request gathered, the reply it is sending. */
typedef struct PlainTransfer {
    uint8_t *data;
    uint32_t cap;
    uint32_t total; /* request size announced */
    uint32_t got;   /* request bytes received */
    uint32_t sum;   /* request checksum announced */
    const uint8_t *reply;
    uint32_t reply_len;
    uint32_t reply_sum;
} PlainTransfer;

/*
 * The length of the packet at the start of rx once its `have` bytes hold all
 * of it; 0 while more is due; -1 for a size no packet has.
 */
long plain_yak_framed(const uint8_t *rx, uint32_t have);
/* The peer's answer to the packet rx[0..len): its length in tx, 0 for none, -1 to hang up. */
long plain_yak_answer(uint8_t *rx, uint32_t len, uint8_t *tx, PlainTransfer *t);
/* Fills a YAKv1.1 business header in wire order and seals the packet; the payload is in place. */
uint32_t plain_yak_business(uint8_t *p, uint16_t opcode, uint8_t flags, uint16_t tid, uint32_t sum,
                            uint32_t total, uint32_t cursor, uint32_t n);
/* The checks every received business packet must pass: checksum, versions, error codes. */
int plain_yak_valid_business(uint8_t *p, uint32_t len);

typedef struct PlainYak {
    int fd;
    uint16_t tid;
    uint8_t token[32];
    uint32_t have; /* bytes in rx, the packet at hand and any that followed it */
    uint8_t rx[PLAIN_YAK_PACKET];
    uint8_t tx[PLAIN_YAK_PACKET];
} PlainYak;

/* Connects, associates and fetches the token: 0 or -1. */
int plain_yak_connect(PlainYak *c, int port);
/* One YAKv1.1 request: the reply size, or -1. */
long plain_yak_request(PlainYak *c, uint16_t opcode, const uint8_t *req, uint32_t len,
                       uint8_t *reply, uint32_t cap);
void plain_yak_close(PlainYak *c);

/*
 * The many-conversations benchmark's peer: every connection on `lfd` in one
 * epoll loop, each answer sent `delay_ms` after the packet it answers. Until
 * killed.
 */
void plain_yak_slow_peer(int lfd, int delay_ms);

/* What the non-blocking plain client's calls return while a wait is due. */
#define PLAIN_PENDING (-2)

/*
 * One conversation of the non-blocking plain client: its descriptor, where it
 * stands, and its one packet buffer. Wait for `events` on `fd`, then step.
 */
typedef struct PlainConv {
    int fd;
    short events;
    uint8_t phase;
    uint16_t tid;
    uint32_t have;    /* bytes received of the packet due */
    uint32_t out_len; /* the packet going out, and how much of it went */
    uint32_t out_at;
    uint8_t *reply;
    uint32_t cap;
    uint8_t token[32];
    uint8_t pkt[PLAIN_YAK_PACKET];
} PlainConv;

/* Starts connecting to 127.0.0.1:port; the association and the token follow. PLAIN_PENDING or -1.
 */
int plain_conv_connect(PlainConv *c, int port);
/* Starts a one-chunk request once the conversation is idle: PLAIN_PENDING or -1. */
int plain_conv_request(PlainConv *c, uint16_t opcode, const uint8_t *req, uint32_t len,
                       uint8_t *reply, uint32_t cap);
/* Advances with the descriptor's revents: PLAIN_PENDING, or 0 for a connect and the reply size for
 * a request, or -1. */
long plain_conv_step(PlainConv *c, short revents);
/* Sends the disassociation without waiting and closes. */
void plain_conv_close(PlainConv *c);

/* LUX responder (`raw` zero) or bare datagram echo (`raw` non-zero) on `fd`, until killed. */
void plain_lux_responder(int fd, int raw);

typedef struct PlainLux {
    int fd;
    uint8_t pkt[PLAIN_LUX_PACKET];
} PlainLux;

int plain_lux_open(PlainLux *c, int port);
/* One LUX exchange: the reply's payload size, or -1. */
int plain_lux_exchange(PlainLux *c, uint16_t opcode, const uint8_t *req, int len, uint8_t *reply,
                       int cap);
/* One bare datagram of `len` bytes out and its echo back: 0 or -1. */
int plain_udp_exchange(PlainLux *c, int len);
void plain_lux_close(PlainLux *c);

#ifdef __cplusplus
}
#endif

#endif
