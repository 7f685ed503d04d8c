/* SPDX-License-Identifier: MIT */
/* The plain LUX client and responder, and a bare UDP echo: sockets and crc32. */
#include "plain.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

/* Trades single UDP datagrams in both roles, each LUX packet being a 16-byte header and at most
   1008 bytes of payload. Client and responder receive into the buffer they send from, so a reply
   overwrites the request it answers. The checksum covers header and payload, so sealing is the
   last step before a send. */
enum { HDR = 16, TIMEOUT_S = 10 };

static int crc_ok(uint8_t *p, int len)
{
    const uint32_t got =
        (uint32_t)p[12] << 24 | (uint32_t)p[13] << 16 | (uint32_t)p[14] << 8 | p[15];
    return got == plain_packet_crc(p, (uint32_t)len);
}

static int size_of(const uint8_t *p)
{
    return p[4] << 8 | p[5];
}

void plain_lux_responder(int fd, int raw)
{
    uint8_t p[PLAIN_LUX_PACKET];
    for (;;) {
        struct sockaddr_storage from;
        /* recvfrom overwrites flen with the length of the sender's address, so it is set afresh
           for each datagram. */
        socklen_t flen = sizeof(from);
        const ssize_t n = recvfrom(fd, p, sizeof(p), 0, (struct sockaddr *)&from, &flen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!raw) {
            /* The length test comes first because the checksum and size fields can be read only
               from a whole header. A 5-byte payload must arrive as 21 bytes with 5 in the size
               field; a datagram that fails is dropped unanswered. */
            if (n < HDR || !crc_ok(p, (int)n) || size_of(p) != n - HDR)
                continue;
            p[0] = 2;
            p[7] = 0;
            plain_seal(p, (uint32_t)n);
        }
        (void)sendto(fd, p, (size_t)n, 0, (struct sockaddr *)&from, flen);
    }
}

int plain_lux_open(PlainLux *c, int port)
{
    c->fd = plain_connect(0, port, TIMEOUT_S);
    return c->fd < 0 ? -1 : 0;
}

static ssize_t recv_retry(int fd, uint8_t *p, size_t cap)
{
    ssize_t n;
    do
        n = recv(fd, p, cap, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

int plain_lux_exchange(PlainLux *c, uint16_t opcode, const uint8_t *req, int len, uint8_t *reply,
                       int cap)
{
    uint8_t *p = c->pkt;
    if (len < 0 || len > PLAIN_LUX_PACKET - HDR)
        return -1;
    memset(p, 0, HDR);
    p[0] = 2;
    p[2] = (uint8_t)(opcode >> 8);
    p[3] = (uint8_t)opcode;
    p[4] = (uint8_t)(len >> 8);
    p[5] = (uint8_t)len;
    if (len > 0)
        memcpy(p + HDR, req, (size_t)len);
    plain_seal(p, (uint32_t)(HDR + len));
    if (send(c->fd, p, (size_t)(HDR + len), 0) != HDR + len)
        return -1;
    const ssize_t n = recv_retry(c->fd, p, PLAIN_LUX_PACKET);
    /* A failed or timed-out receive gives -1, which the first test catches before the buffer,
       still holding the request, is looked at. */
    if (n < HDR || !crc_ok(p, (int)n) || size_of(p) != n - HDR || p[7] != 0 ||
        (p[2] << 8 | p[3]) != opcode || n - HDR > cap)
        return -1;
    if (n > HDR)
        memcpy(reply, p + HDR, (size_t)(n - HDR));
    return (int)(n - HDR);
}

int plain_udp_exchange(PlainLux *c, int len)
{
    if (send(c->fd, c->pkt, (size_t)len, 0) != len)
        return -1;
    return recv_retry(c->fd, c->pkt, PLAIN_LUX_PACKET) == len ? 0 : -1;
}

void plain_lux_close(PlainLux *c)
{
    close(c->fd);
    c->fd = -1;
}
