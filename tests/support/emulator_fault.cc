/*
 * Compares the broadcast address the system reports for an interface with the configured one and
 * explains a mismatch that is exactly a byte swap. Checks on byte order, environment and address
 * syntax come first, and failing one gives an empty string, as does a failed interface query.
 * Otherwise the interface list is walked and then freed.
 */
#include "emulator_fault.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

namespace yakv2_test
{

std::string emulator_swaps_broadcast(const char *address, const char *broadcast)
{
    const char *emulator = getenv("YAKV2_EMULATOR");
    if (__BYTE_ORDER__ != __ORDER_BIG_ENDIAN__ || emulator == nullptr || *emulator == '\0')
        return "";
    in_addr want, brd;
    if (inet_pton(AF_INET, address, &want) != 1 || inet_pton(AF_INET, broadcast, &brd) != 1)
        return "";
    const in_addr swapped = {__builtin_bswap32(brd.s_addr)};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0)
        return "";
    std::string why;
    for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_broadaddr == nullptr)
            continue;
        const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        const auto *b = reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr);
        if (a->sin_addr.s_addr == want.s_addr && b->sin_addr.s_addr == swapped.s_addr &&
            swapped.s_addr != brd.s_addr) {
            char seen[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &swapped, seen, sizeof(seen));
            why = "the emulator (" + std::string(emulator, strcspn(emulator, " ")) +
                  ") byte-swaps interface broadcast addresses in netlink dumps for a "
                  "big-endian guest: lo's " +
                  broadcast + " reads as " + seen;
        }
    }
    freeifaddrs(list);
    return why;
}

} // namespace yakv2_test
