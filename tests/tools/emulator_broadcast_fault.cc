// emulator-broadcast-fault ADDRESS BROADCAST: for the shell tests, prints why
// lo's interface broadcast address cannot be seen right here and exits 0, or
// exits 1 when it can (see emulator_fault.h).
#include <stdio.h>

#include "emulator_fault.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS BROADCAST\n", argv[0]);
        return 2;
    }
    const std::string why = yakv2_test::emulator_swaps_broadcast(argv[1], argv[2]);
    if (why.empty())
        return 1;
    printf("%s\n", why.c_str());
    return 0;
}
