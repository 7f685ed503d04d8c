// SPDX-License-Identifier: MIT
// The input of the YAK client target: how the conversation is set up, the
// requests to make, and the bytes the peer sends, in the order they arrive.
// Shared with the seed recorder, which writes real conversations in it.
#pragma once

#include <stdint.h>

#include <vector>

#include "fuzz_support.h"

namespace fuzz
{

enum YakSource : uint8_t { kSourceBuffer, kSourceFile, kSourceDummy, kSourceMissingFile };

struct YakRequestPlan {
    uint8_t source = kSourceBuffer; // YakSource, taken modulo 4
    uint8_t sink = kSinkBuffer;     // SinkKind
    uint16_t opcode = 0;
    uint16_t size = 0;     // of the request payload
    uint16_t capacity = 0; // of a buffer sink
};

constexpr size_t kMaxRequests = 4;

struct YakPlan {
    uint8_t dialect = 1; // 0 YAKv1.0, 1 YAKv1.1, 2 and 3 dialects the client does not know
    bool connect_fails = false;
    // Through the step interface over a real connection on loopback, in
    // pieces and with readiness (true or claimed) that `failing_send` seeds,
    // instead of through the blocking calls over the target's own slots.
    bool step = false;
    int8_t timeout = 20;       // seconds, set through yak_client_set_timeout
    uint16_t stall_at = 0;     // the peer goes quiet before this byte of the stream...
    uint8_t stall_seconds = 0; // ...for this long (0: never)
    uint8_t failing_send = 0;  // the n-th send fails (0: none)
    uint8_t business_type = 0;
    std::vector<YakRequestPlan> requests; // at most kMaxRequests
    Bytes stream;                         // the peer's bytes
};

inline uint32_t dialect_version(uint8_t dialect)
{
    static constexpr uint32_t kVersions[] = {0, 1, 2, 0xff};
    return kVersions[dialect & 3];
}

inline YakPlan read_yak_plan(const uint8_t *data, size_t size)
{
    Input in(data, size);
    YakPlan p;
    const uint8_t settings = in.u8();
    p.dialect = settings & 3;
    p.connect_fails = settings & 4;
    p.step = settings & 8;
    p.timeout = static_cast<int8_t>(in.u8());
    p.stall_at = in.u16();
    p.stall_seconds = in.u8();
    p.failing_send = in.u8();
    p.business_type = in.u8();
    const size_t n = in.u8() % (kMaxRequests + 1);
    for (size_t i = 0; i < n; i++) {
        YakRequestPlan r;
        const uint8_t kinds = in.u8();
        r.source = kinds & 3;
        r.sink = (kinds >> 2) & 3;
        r.opcode = in.u16();
        r.size = in.u16();
        r.capacity = in.u16();
        p.requests.push_back(r);
    }
    p.stream = in.rest();
    return p;
}

inline Bytes write_yak_plan(const YakPlan &p)
{
    Output out;
    out.u8(static_cast<uint8_t>((p.dialect & 3) | (p.connect_fails ? 4 : 0) | (p.step ? 8 : 0)));
    out.u8(static_cast<uint8_t>(p.timeout));
    out.u16(p.stall_at);
    out.u8(p.stall_seconds);
    out.u8(p.failing_send);
    out.u8(p.business_type);
    out.u8(static_cast<uint8_t>(p.requests.size()));
    for (const YakRequestPlan &r : p.requests) {
        out.u8(static_cast<uint8_t>((r.source & 3) | (r.sink & 3) << 2));
        out.u16(r.opcode);
        out.u16(r.size);
        out.u16(r.capacity);
    }
    out.put(p.stream);
    return out.bytes;
}

// The request payload of a plan's request.
inline Bytes request_payload(const YakRequestPlan &r)
{
    return pattern(r.size, r.opcode);
}

} // namespace fuzz
