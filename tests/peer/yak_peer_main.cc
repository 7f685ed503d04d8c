// yak-peer: the reference YAK peer as a program.
//
//   yak-peer [-H HOST] [-p PORT] [-r echo|size:N|file:PATH] [-P]
//
// Serves until SIGINT or SIGTERM. -P answers the last request chunk with a
// PUSH reply, so that clients fetch the first reply chunk with a pull.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "yak_peer.h"

namespace
{

void usage()
{
    fprintf(stderr, "usage: yak-peer [-H HOST] [-p PORT] [-r echo|size:N|file:PATH] [-P]\n");
}

bool parse_reply(const std::string &spec, yak_peer::Handler &out)
{
    if (spec == "echo") {
        out = yak_peer::echo();
        return true;
    }
    if (spec.rfind("size:", 0) == 0) {
        char *end = nullptr;
        const unsigned long n = strtoul(spec.c_str() + 5, &end, 10);
        if (!end || *end != '\0')
            return false;
        out = yak_peer::reply_of_size(n);
        return true;
    }
    if (spec.rfind("file:", 0) == 0 && spec.size() > 5) {
        out = yak_peer::reply_file(spec.substr(5));
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    yak_peer::Options options;
    int opt;
    while ((opt = getopt(argc, argv, "H:p:r:Ph")) != -1) {
        switch (opt) {
        case 'H':
            options.host = optarg;
            break;
        case 'p':
            options.port = optarg;
            break;
        case 'r':
            if (!parse_reply(optarg, options.handler)) {
                usage();
                return 2;
            }
            break;
        case 'P':
            options.ack_last_with_push = true;
            break;
        default:
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }
    options.record = false; // a long-running peer keeps no history

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    yak_peer::Peer peer(options);
    if (!peer.start()) {
        fprintf(stderr, "yak-peer: cannot listen on %s:%s: %s\n", options.host.c_str(),
                options.port.c_str(), strerror(errno));
        return 1;
    }
    printf("yak-peer: listening on %s:%u\n", options.host.c_str(), peer.port());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    peer.stop();
    return 0;
}
