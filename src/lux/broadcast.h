// Whether an IPv4 destination is a broadcast: the kernel routes it as one,
// or it is the broadcast address of one of the machine's interfaces, asked
// of the kernel at the moment it matters.
#pragma once

#include <netinet/in.h>

namespace yakv2
{

// 1 when it is, 0 when it is not, -1 (logged) when the kernel could not be asked.
int lux_is_broadcast(in_addr addr);

} // namespace yakv2
