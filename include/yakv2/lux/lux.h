/* SPDX-License-Identifier: MIT */
/*
 * LUX wire format: one UDP datagram per request or reply, a 16-byte header
 * followed by `size` payload bytes (at most 1008). Multi-byte header fields
 * travel most significant byte first.
 */
#ifndef YAKV2_LUX_LUX_H
#define YAKV2_LUX_LUX_H

#include <stdint.h>
#include <sys/socket.h>

#include <yakv2/checksum.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUX_HDR_SIZE 16
#define LUX_PACKET_SIZE 1024
#define LUX_MAX_PAYLOAD (LUX_PACKET_SIZE - LUX_HDR_SIZE)
#define LUX_VERSION 2

typedef struct __attribute__((packed)) LUX_HDR {
    uint8_t version;
    uint8_t opaque1;
    uint16_t opcode;
    uint16_t size;
    uint8_t opaque6;
    uint8_t error_code;
    uint32_t opaque8;
    uint32_t checksum;
} LUX_HDR;

typedef struct __attribute__((packed)) LUX_PACKET {
    LUX_HDR hdr;
    uint8_t payload[LUX_MAX_PAYLOAD];
} LUX_PACKET;

/*
 * Intrusive doubly linked list link; an empty list points to itself. A
 * program that already declares a layout-compatible struct list_head (next,
 * then prev) in a header of its own defines YAKV2_HAVE_LIST_HEAD before
 * including this one.
 */
#ifndef YAKV2_HAVE_LIST_HEAD
#define YAKV2_HAVE_LIST_HEAD
struct list_head {
    struct list_head *next;
    struct list_head *prev;
};
#endif

/* One datagram being built or just received, with the peer's address. */
typedef struct LuxPacket {
    struct list_head list;
    int mark;
    struct sockaddr_storage addr;
    socklen_t addrlen;
    LUX_PACKET pkt;
} LuxPacket;

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_LUX_LUX_H */
