/* SPDX-License-Identifier: MIT */
/*
 * YAK wire format.
 *
 * A packet is a 16-byte control header, then for business packets a
 * business header (8 bytes in YAKv1.0, 20 bytes in YAKv1.1) and a payload.
 * Control packets are only the first 4 bytes of the control header.
 * Multi-byte fields travel most significant byte first, except the business
 * header's opcode, which travels least significant byte first.
 */
#ifndef YAKV2_YAK_YAK_H
#define YAKV2_YAK_YAK_H

#include <stdint.h>

#include <yakv2/checksum.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YAK_PACKET_SIZE 8192
#define YAK_CTRL_HDR_SIZE 16
#define YAK_CTRL_PACKET_SIZE 4
#define YAK_BUSINESS_HDR_V1_SIZE 8
#define YAK_BUSINESS_HDR_SIZE 20
/* Largest `size` a received packet may announce: the room after the control header. */
#define YAK_MAX_PACKET_BODY (YAK_PACKET_SIZE - YAK_CTRL_HDR_SIZE)
/* Largest payload put into one packet, in both dialects. */
#define YAK_MAX_PAYLOAD (YAK_PACKET_SIZE - YAK_CTRL_HDR_SIZE - YAK_BUSINESS_HDR_SIZE)
#define YAK_TOKEN_SIZE 32

/* Payload offsets inside the packet buffer. */
#define YAK_PAYLOAD_OFFSET_V10 (YAK_CTRL_HDR_SIZE + YAK_BUSINESS_HDR_V1_SIZE)
#define YAK_PAYLOAD_OFFSET_V11 (YAK_CTRL_HDR_SIZE + YAK_BUSINESS_HDR_SIZE)

/* Control codes. */
#define YAK_CODE_ASSOC_REQUEST 1
#define YAK_CODE_ASSOC_RESPONSE 2
#define YAK_CODE_BUSINESS 5
#define YAK_CODE_DISASSOC 6

/* Business flags (YAKv1.1). */
#define YAK_FLAG_PUSH 2
#define YAK_FLAG_PUSH_REPLY 3
#define YAK_FLAG_PULL 4
#define YAK_FLAG_PULL_REPLY 5

/* Business header versions (`ver`). */
#define YAK_BUSINESS_VER_V10 1
#define YAK_BUSINESS_VER_V11 2

/* Client dialects (YakClient.version). */
#define YAK_VERSION_1_0 0
#define YAK_VERSION_1_1 1

typedef struct __attribute__((packed)) YAK_CTRL_HDR {
    uint8_t major_ver;
    uint8_t minor_ver;
    uint8_t code;
    uint8_t reserved1;
    uint16_t size;
    uint8_t reserved2;
    uint8_t error_code;
    uint32_t reserved3;
    uint32_t checksum;
} YAK_CTRL_HDR;

typedef struct __attribute__((packed)) _YAK_BUSINESS_HDR_V1 {
    uint8_t type;
    uint8_t ver;
    uint16_t opcode;
    uint8_t flags;
    uint8_t error_code;
    uint16_t tid;
} _YAK_BUSINESS_HDR_V1;

typedef struct __attribute__((packed)) YAK_BUSINESS_HDR {
    uint8_t type;
    uint8_t ver;
    uint16_t opcode;
    uint8_t flags;
    uint8_t error_code;
    uint16_t tid;
    uint32_t checksum;
    uint32_t total_size;
    uint32_t cursor;
} YAK_BUSINESS_HDR;

typedef struct __attribute__((packed)) YAK_PACKET {
    YAK_CTRL_HDR ctrl_hdr;
    YAK_BUSINESS_HDR business_hdr;
    uint8_t payload[YAK_MAX_PAYLOAD];
} YAK_PACKET;

#ifdef __cplusplus
}
#endif

#endif /* YAKV2_YAK_YAK_H */
