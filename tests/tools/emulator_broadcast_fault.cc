// emulator-broadcast-fault ADDRESS BROADCAST: says whether the interface
// broadcast address of lo's ADDRESS (configured with BROADCAST) can be seen
// right here. qemu-user 7.2 byte-swaps IFA_BROADCAST in the netlink address
// dumps it passes to a big-endian guest, as if it were a number, so no
// program under it, getifaddrs() included, sees the address the kernel
// holds. Prints why and exits 0 for a big-endian build run under a cross
// build's emulator ($YAKV2_EMULATOR) that shows the swap; exits 1 otherwise.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS BROADCAST\n", argv[0]);
        return 2;
    }
    const char *emulator = getenv("YAKV2_EMULATOR");
    if (__BYTE_ORDER__ != __ORDER_BIG_ENDIAN__ || emulator == nullptr || *emulator == '\0')
        return 1;
    in_addr want, brd;
    if (inet_pton(AF_INET, argv[1], &want) != 1 || inet_pton(AF_INET, argv[2], &brd) != 1)
        return 2;
    const in_addr swapped = {__builtin_bswap32(brd.s_addr)};
    ifaddrs *list = nullptr;
    if (swapped.s_addr == brd.s_addr || getifaddrs(&list) < 0)
        return 1;
    int rc = 1;
    for (const ifaddrs *i = list; i != nullptr && rc != 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_broadaddr == nullptr)
            continue;
        const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        const auto *b = reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr);
        if (a->sin_addr.s_addr == want.s_addr && b->sin_addr.s_addr == swapped.s_addr) {
            char seen[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &swapped, seen, sizeof(seen));
            printf("the emulator (%.*s) byte-swaps interface broadcast addresses in netlink dumps "
                   "for a big-endian guest: lo's %s reads as %s\n",
                   static_cast<int>(strcspn(emulator, " ")), emulator, argv[2], seen);
            rc = 0;
        }
    }
    freeifaddrs(list);
    return rc;
}
