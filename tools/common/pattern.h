// SPDX-License-Identifier: MIT
// Deterministic payload bytes (never NUL-free text, never constant), the
// same in yak-peer --size and in the tests' reference peer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace yakv2_tools
{

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed = 1)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

} // namespace yakv2_tools
