// Whether a LUX request to an address is a broadcast, decided by the same
// rule as the library's (src/lux/broadcast.cc), which the tools cannot call.
#pragma once

#include <netinet/in.h>

namespace yakv2_tools
{

// 1 when the kernel routes `addr` as a broadcast, when it is
// 255.255.255.255, or when an interface names it as its broadcast address;
// 0 otherwise; -1 (errno set) when the kernel could not be asked.
int is_broadcast_address(in_addr addr);

} // namespace yakv2_tools
