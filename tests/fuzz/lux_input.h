// SPDX-License-Identifier: MIT
// The input of the LUX receive target: one request, then the datagrams that
// arrive for it, each with its sender and the sink it is received into.
// Shared with the seed recorder, which writes real exchanges in it.
#pragma once

#include <stdint.h>

#include <vector>

#include "fuzz_support.h"

namespace fuzz
{

// Who sends a datagram: the request's destination, or one of three
// strangers (another port, another address, both).
enum LuxSender : uint8_t { kFromPeer, kFromPeerOtherPort, kFromOtherHostSamePort, kFromStranger };
constexpr int kLuxSenders = 4;

struct LuxDatagram {
    uint8_t sender = kFromPeer; // LuxSender, taken modulo 4
    uint8_t sink = kSinkBuffer; // SinkKind
    uint16_t capacity = 0;      // of a buffer sink
    Bytes bytes;
};

constexpr size_t kMaxDatagrams = 8;

struct LuxPlan {
    bool broadcast = false; // the request goes to the segment's broadcast address
    uint16_t opcode = 0;
    uint16_t request_size = 0;
    std::vector<LuxDatagram> datagrams;
};

inline LuxPlan read_lux_plan(const uint8_t *data, size_t size)
{
    Input in(data, size);
    LuxPlan p;
    p.broadcast = in.u8() & 1;
    p.opcode = in.u16();
    p.request_size = in.u16();
    const size_t n = in.u8() % (kMaxDatagrams + 1);
    for (size_t i = 0; i < n && in.left() > 0; i++) {
        LuxDatagram d;
        d.sender = in.u8() % kLuxSenders;
        d.sink = in.u8() & 3;
        d.capacity = in.u16();
        d.bytes = in.take(in.u16());
        p.datagrams.push_back(d);
    }
    return p;
}

inline Bytes write_lux_plan(const LuxPlan &p)
{
    Output out;
    out.u8(p.broadcast ? 1 : 0);
    out.u16(p.opcode);
    out.u16(p.request_size);
    out.u8(static_cast<uint8_t>(p.datagrams.size()));
    for (const LuxDatagram &d : p.datagrams) {
        out.u8(d.sender);
        out.u8(d.sink);
        out.u16(d.capacity);
        out.u16(static_cast<uint16_t>(d.bytes.size()));
        out.put(d.bytes);
    }
    return out.bytes;
}

// The segment both the target and the seed recorder set up on loopback
// inside the sandbox.
constexpr const char *kLuxSegment = "ip addr replace 10.9.0.1/24 brd 10.9.0.255 dev lo";
constexpr const char *kLuxPeerHost = "10.9.0.1";
constexpr const char *kLuxBroadcastHost = "10.9.0.255";

} // namespace fuzz
