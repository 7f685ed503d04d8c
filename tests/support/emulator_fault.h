// Test support: faults of the emulator a cross build's tests run under,
// told apart from faults of the library.
#pragma once

#include <string>

namespace yakv2_test
{

// Why a test of interface broadcast addresses cannot pass here, or "" when
// it can. qemu-user 7.2 byte-swaps IFA_BROADCAST in the netlink address dumps
// it passes to a big-endian guest, as if it were a number: no program under
// it sees the broadcast address the kernel holds. Looks at lo's `address`,
// configured with broadcast `broadcast`, and answers only for a big-endian
// build run under the emulator a cross build tests with ($YAKV2_EMULATOR).
std::string emulator_swaps_broadcast(const char *address, const char *broadcast);

} // namespace yakv2_test
