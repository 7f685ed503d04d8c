// SPDX-License-Identifier: MIT
// yak-peer: the reference YAK peer as a program, for testing devices and
// applications against a known-good (or known-bad) peer.
//
//   yak-peer [-H ADDR] [-p PORT] [--echo | --dir DIR | --size N] [--fault NAME[=VALUE]]
//            [--ack-last-with-push] [--delay MS] [--once] [-q]
//
// Serves YAKv1.0 and YAKv1.1 conversations on the library's YakServer,
// every connection from this one thread, until SIGINT or SIGTERM (or, with
// --once, the end of the first connection). One line per request on
// standard output unless -q.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cli.h"
#include "pattern.h"
#include "peer_log.h"
#include "stop_signals.h"
#include "yak_service.h"

using namespace yakv2_tools;

namespace
{

// Built at run time rather than held as a constant, because the error code in the --dir text and
// the list of fault names come from the same definitions the peer itself uses.
std::string help_text()
{
    // The usage text must stay under 2048 bytes with its terminator: snprintf cuts anything longer
    // and its result is ignored. The fault names are appended to the string afterwards, so they
    // don't count.
    char head[2048];
    (void)snprintf(
        head, sizeof(head),
        "usage: yak-peer [OPTIONS]\n"
        "  -H, --host ADDR          address to listen on (default 127.0.0.1)\n"
        "  -p, --port PORT          default 20002\n"
        "      --echo               answer each request with its payload (the default)\n"
        "      --dir DIR            answer opcode N with the bytes of DIR/N (N in decimal),\n"
        "                           and with error code 0x%02x when there is no such file\n"
        "      --size N             answer with N bytes of a fixed pattern\n"
        "      --fault NAME[=VALUE] bend the first reply packet of every request (or every\n"
        "                           association) as NAME says\n"
        "      --ack-last-with-push answer the last request chunk with a PUSH reply\n"
        "      --delay MS           wait MS milliseconds before each packet it answers with\n"
        "      --once               serve one connection, then exit\n"
        "  -q, --quiet              no line per request\n"
        "  -h, --help, -V, --version\n"
        "Faults:",
        kNoSuchReply);
    std::string text(head);
    for (const std::string &name : fault_names())
        text += " " + name;
    return text + "\n";
}

// Numbering starts at 256, above every character code, so a long-only option can't be mistaken for
// a short letter or for the '?' and ':' that getopt_long returns on errors.
enum LongOnly { kEcho = 256, kDir, kSize, kFault, kAckPush, kDelay, kOnce };

// With a null flag pointer getopt_long returns the last field, so --host and -H reach the same
// case.
const option kOptions[] = {
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"echo", no_argument, nullptr, kEcho},
    {"dir", required_argument, nullptr, kDir},
    {"size", required_argument, nullptr, kSize},
    {"fault", required_argument, nullptr, kFault},
    {"ack-last-with-push", no_argument, nullptr, kAckPush},
    {"delay", required_argument, nullptr, kDelay},
    {"once", no_argument, nullptr, kOnce},
    {"quiet", no_argument, nullptr, 'q'},
    YAKV2_HELP_OPTIONS,
};

void parse_fault(const char *text, YakServiceOptions &options)
{
    const FaultOption option = fault_option(text, UINT32_MAX);
    options.fault_value = option.value;
    if (!fault_kind_from_name(option.name, options.fault))
        unknown_fault(text);
}

// Serves until SIGINT or SIGTERM, or with `once` until the first
// association has ended.
void serve(YakService &service, bool once, int sig)
{
    YakServer *s = service.server();
    for (;;) {
        struct pollfd fds[2];
        int ms = yak_server_pollfd(s, &fds[0]);
        fds[1] = {sig, POLLIN, 0};
        if (once && (ms < 0 || ms > 100))
            ms = 100;
        const int ready = poll(fds, 2, ms);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && fds[1].revents)
            return;
        yak_server_step(s, ready > 0 ? fds[0].revents : static_cast<short>(0));
        if (once && service.served() && yak_server_associations(s) == 0)
            return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned closed = open_standard_descriptors();
    messages.prog = "yak-peer";
    std::string host = "127.0.0.1";
    std::string port = "20002";
    YakServiceOptions options;
    bool once = false;
    bool quiet = false;
    int replies = 0;
    uint32_t n = 0;
    opterr = 0; // unknown options are named by help_version_or_usage
    for (int c; (c = getopt_long(argc, argv, ":H:p:qhV", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'H':
            host = optarg;
            break;
        case 'p':
            port_option(optarg);
            port = optarg;
            break;
        case kEcho:
            options.reply = YakServiceOptions::Reply::echo;
            replies++;
            break;
        case kDir: {
            struct stat st;
            if (stat(optarg, &st) != 0 || !S_ISDIR(st.st_mode))
                usage_error("not a directory: '%s'", optarg);
            options.reply = YakServiceOptions::Reply::dir;
            options.dir = optarg;
            replies++;
            break;
        }
        case kSize:
            if (!parse_number(optarg, INT32_MAX, n))
                usage_error("bad size '%s'", optarg);
            options.reply = YakServiceOptions::Reply::size;
            options.fixed = pattern(n, 2);
            replies++;
            break;
        case kFault:
            parse_fault(optarg, options);
            break;
        case kAckPush:
            options.ack_last_with_push = true;
            break;
        case kDelay:
            if (!parse_number(optarg, 3600 * 1000, n))
                usage_error("bad delay '%s' (milliseconds)", optarg);
            options.delay_ms = static_cast<int>(n);
            break;
        case kOnce:
            once = true;
            break;
        case 'q':
            quiet = true;
            break;
        default:
            help_version_or_usage(c, argv, help_text().c_str());
        }
    }
    if (optind != argc)
        usage_error("unexpected argument '%s'", argv[optind]);
    if (replies > 1)
        usage_error("--echo, --dir and --size exclude each other");
    if (!quiet && (closed & kStdoutClosed)) {
        say("standard output is closed: nowhere to put the line per request (-q for none)");
        return kExitFailed;
    }
    options.print = !quiet;

    const int sig = stop_signals_fd();

    peer_log_start();
    YakService service(options);
    if (!service.start(host.c_str(), port.c_str())) {
        say("cannot listen on %s:%s: %s", host.c_str(), port.c_str(), strerror(errno));
        return kExitFailed;
    }
    peer_log_show();
    // Always said: scripts wait for this line to know the peer is ready.
    say("listening on %s:%d", host.c_str(), yak_server_port(service.server()));
    serve(service, once, sig);
    return kExitOk;
}
