// SPDX-License-Identifier: MIT
// The faults the reference YAK peer can be armed with, by name, and how each
// bends the packet it applies to.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "yak_fault_names.h"
#include "yak_wire.h"

namespace yakv2_tools
{

// Applies once, to reply packet number `packet` (from 0, PUSH replies and
// PULL replies alike) of the first request with `opcode` (-1: any) after it
// was armed. Association faults apply to the next association.
struct Fault {
    FaultKind kind = FaultKind::none;
    int opcode = -1;
    int packet = 0;
    uint32_t value = 0;
};

// What is sent in place of a reply packet.
struct BentPacket {
    enum class Then { go_on, close, stall };
    std::vector<uint8_t> bytes; // sent first, whole
    Then then = Then::go_on;
    int stall_ms = -1; // Then::stall: how long (-1: until stop or client data)
};
// The packet `o` as sent under `fault` (null: as it is). Association faults
// do not apply here.
BentPacket bend_packet(const Fault *fault, YakOutPacket o);

} // namespace yakv2_tools
