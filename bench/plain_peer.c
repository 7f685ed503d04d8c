/* SPDX-License-Identifier: MIT */
/*
 * The plain YAK peer of bench/plain_yak.c as a program of its own, for the
 * Python benchmarks: listens on 127.0.0.1 and a port the kernel picks,
 * writes the port on a line of standard output, then serves (one child
 * process a connection) until killed.
 *
 *   plain_peer
 */
#include <stdio.h>

#include "plain.h"

int main(void)
{
    int port = 0;
    const int lfd = plain_listen(1, &port);
    if (lfd < 0) {
        perror("plain_peer: listen");
        return 1;
    }
    printf("%d\n", port);
    fflush(stdout);
    plain_yak_peer(lfd);
    return 1;
}
