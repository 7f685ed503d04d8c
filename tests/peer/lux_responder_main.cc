// lux-responder: answers LUX requests until interrupted.
//
//   lux-responder [-H host] [-p port] [-b broadcast] [-e error_code] [-o opaque8] [-q]
//
// Echoes each valid request's opcode and payload; -e and -o set the reply's
// error code and opaque8. Prints one line per request unless -q.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "lux_responder.h"

namespace
{

// Turns the command line into responder options and a reply handler, then logs received requests
// until SIGINT or SIGTERM sets this flag. The handler builds the replies, while the loop in main
// only collects and prints what was received. The signal handlers are installed after the
// responder has been set up, so an earlier signal still has its default effect.
volatile sig_atomic_t stop = 0;

void on_signal(int)
{
    // Storing to a volatile sig_atomic_t is one of the few things a signal handler may do; the
    // actual shutdown happens in main.
    stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    yakv2_test::LuxResponder::Options options;
    options.other_host.clear();
    int error_code = 0;
    uint32_t opaque8 = 0;
    bool quiet = false;
    for (int c; (c = getopt(argc, argv, "H:p:b:e:o:q")) != -1;) {
        switch (c) {
        case 'H':
            options.host = optarg;
            break;
        case 'p':
            options.port = static_cast<uint16_t>(strtoul(optarg, nullptr, 10));
            break;
        case 'b':
            options.broadcast = optarg;
            break;
        case 'e':
            // Base 0 accepts decimal, 0x and leading-zero octal, so "0x10" gives 16. The handler
            // keeps the low eight bits.
            error_code = static_cast<int>(strtoul(optarg, nullptr, 0));
            break;
        case 'o':
            opaque8 = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        case 'q':
            quiet = true;
            break;
        default:
            fprintf(stderr,
                    "usage: %s [-H host] [-p port] [-b broadcast] [-e error_code] "
                    "[-o opaque8] [-q]\n",
                    argv[0]);
            return 2;
        }
    }
    yakv2_test::LuxResponder responder(options);
    if (!responder.error().empty()) {
        fprintf(stderr, "lux-responder: %s\n", responder.error().c_str());
        return 1;
    }
    // Captures by value, so the option variables must have their final values by now. Both fields
    // are overwritten in each reply, with zero when -e or -o was not given.
    responder.set_handler([=](const yakv2_test::LuxRequest &request) {
        yakv2_test::LuxReply reply = yakv2_test::LuxResponder::echo(request);
        reply.error_code = static_cast<uint8_t>(error_code);
        reply.opaque8 = opaque8;
        return reply;
    });
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    fprintf(stderr, "lux-responder: listening on %s:%u\n", options.host.c_str(), options.port);
    while (!stop) {
        // The 200 ms limit bounds how long a stop request can go unnoticed while no requests
        // arrive.
        responder.wait_received(1, std::chrono::milliseconds(200));
        for (const auto &r : responder.take()) {
            char from[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &r.from.sin_addr, from, sizeof(from));
            if (!quiet)
                printf("%s:%u opcode %u size %zu%s\n", from, ntohs(r.from.sin_port), r.hdr.opcode,
                       r.payload.size(), r.valid ? "" : " (invalid, not answered)");
        }
        // Flushed each round so that lines show up promptly when stdout is a pipe or a file.
        fflush(stdout);
    }
    return 0;
}
