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
