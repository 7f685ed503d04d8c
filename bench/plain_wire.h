/* SPDX-License-Identifier: MIT */
/* The plain clients' and peers' view of YAK packets: offsets, codes and big-endian fields. */
#ifndef YAKV2_BENCH_PLAIN_WIRE_H
#define YAKV2_BENCH_PLAIN_WIRE_H

#include <stdint.h>

enum {
    CTRL = 16, /* the control header */
    HDR = 36,  /* control and YAKv1.1 business headers */
    ASSOC_REQUEST = 1,
    ASSOC_RESPONSE = 2,
    BUSINESS = 5,
    DISASSOC = 6,
    PUSH = 2,
    PUSH_REPLY = 3,
    PULL = 4,
    PULL_REPLY = 5,
};

static inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static inline uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

#endif
