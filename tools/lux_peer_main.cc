// SPDX-License-Identifier: MIT
// lux-peer: a LUX responder for testing devices and applications, on the
// library's LuxResponder.
//
//   lux-peer [-H ADDR] [-p PORT] [-b ADDR] [--echo | --reply HEX] [--error-code N]
//            [--delay MS] [--fault NAME[=VALUE]] [-q]
//
// Answers each valid request until SIGINT or SIGTERM; one line per request
// on standard output unless -q.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "lux_service.h"
#include "peer_log.h"
#include "stop_signals.h"

using namespace yakv2_tools;

namespace
{

// Turns the command line into LuxServiceOptions, binds a LuxService to the chosen addresses and
// then drives it from a single poll loop. Each turn asks the service for its descriptors, adds the
// one that reports stop signals, waits no longer than the service allows, hands over what arrived
// and sends the replies that are due. Options that contradict each other are refused before
// anything is bound.
const char kHelp[] =
    "usage: lux-peer [OPTIONS]\n"
    "  -H, --host ADDR          address to listen on (default 127.0.0.1; 0.0.0.0 also takes\n"
    "                           every broadcast)\n"
    "  -p, --port PORT          default 20002\n"
    "  -b, --broadcast ADDR     also answer requests sent to this broadcast address\n"
    "      --echo               answer with the request's payload (the default)\n"
    "      --reply HEX          answer with these bytes\n"
    "      --error-code N       put error code N (0 to 255) in every reply\n"
    "      --delay MS           wait MS milliseconds before each reply\n"
    "      --fault NAME[=VALUE] spoil every reply: bad-checksum, opcode=N, size=N, length=N,\n"
    "                           silent, twice, route-source\n"
    "  -q, --quiet              no line per request\n"
    "  -h, --help, -V, --version\n";

// Long-only options start at 256, above every character code, so the switch in main can't confuse
// them with a short option's letter.
enum LongOnly { kEcho = 256, kReply, kErrorCode, kDelay, kFault };

const option kOptions[] = {
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"broadcast", required_argument, nullptr, 'b'},
    {"echo", no_argument, nullptr, kEcho},
    {"reply", required_argument, nullptr, kReply},
    {"error-code", required_argument, nullptr, kErrorCode},
    {"delay", required_argument, nullptr, kDelay},
    {"fault", required_argument, nullptr, kFault},
    {"quiet", no_argument, nullptr, 'q'},
    YAKV2_HELP_OPTIONS,
};

// A name counts only together with the right presence of a value: "silent=1", a bare "opcode" and
// "length=0" all end in unknown_fault. Each call starts from a fresh LuxServiceFault, so a second
// --fault replaces the first instead of adding to it.
LuxServiceFault parse_fault(const char *text)
{
    // 65535 is the largest number that fits the uint16_t casts below.
    const FaultOption option = fault_option(text, 65535);
    const std::string name = option.name;
    const uint32_t value = option.value;
    LuxServiceFault f;
    if (name == "bad-checksum" && !option.has_value)
        f.bad_checksum = true;
    else if (name == "silent" && !option.has_value)
        f.silent = true;
    else if (name == "twice" && !option.has_value)
        f.twice = true;
    else if (name == "route-source" && !option.has_value)
        f.route_source = true;
    else if (name == "opcode" && option.has_value)
        f.opcode = static_cast<uint16_t>(value);
    else if (name == "size" && option.has_value)
        f.size = static_cast<uint16_t>(value);
    else if (name == "length" && option.has_value && value > 0)
        f.length = value;
    else
        unknown_fault(text);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before any socket or signal descriptor is opened: a new descriptor takes the lowest
    // free number, so with standard output closed one of them could become descriptor 1.
    const unsigned closed = open_standard_descriptors();
    messages.prog = "lux-peer";
    std::string host = "127.0.0.1";
    std::string port = "20002";
    std::string broadcast;
    LuxServiceOptions options;
    Bytes bytes;
    bool echo = false;
    uint32_t error_code = 0;
    uint32_t delay_ms = 0;
    bool quiet = false;
    opterr = 0; // unknown options are named by help_version_or_usage
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option; both reach the default case, as -h and -V do.
    for (int c; (c = getopt_long(argc, argv, ":H:p:b:qhV", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'H':
            host = optarg;
            break;
        case 'p':
            port = std::to_string(port_option(optarg));
            break;
        case 'b':
            broadcast = optarg;
            break;
        case kEcho:
            echo = true;
            break;
        case kReply:
            if (!parse_hex(optarg, bytes) || bytes.size > LUX_MAX_PAYLOAD)
                usage_error("bad reply '%s' (hex, at most %d bytes)", optarg, LUX_MAX_PAYLOAD);
            options.reply = std::vector<uint8_t>(bytes.data, bytes.data + bytes.size);
            break;
        case kErrorCode:
            if (!parse_number(optarg, 255, error_code))
                usage_error("bad error code '%s' (0 to 255)", optarg);
            options.error_code = static_cast<uint8_t>(error_code);
            break;
        case kDelay:
            // The longest delay is 3,600,000 ms, one hour.
            if (!parse_number(optarg, 3600 * 1000, delay_ms))
                usage_error("bad delay '%s' (milliseconds)", optarg);
            options.delay = std::chrono::milliseconds(delay_ms);
            break;
        case kFault:
            options.fault = parse_fault(optarg);
            break;
        case 'q':
            quiet = true;
            break;
        default:
            help_version_or_usage(c, argv, kHelp);
        }
    }
    if (optind != argc)
        usage_error("unexpected argument '%s'", argv[optind]);
    // Checked after the loop so that the order of the two options doesn't matter. The echo flag
    // serves this check alone, since echoing is what happens without --reply.
    if (echo && options.reply)
        usage_error("--echo and --reply exclude each other");
    // A responder on the wildcard address already takes every broadcast to
    // its port; a second socket would answer each of them twice.
    in_addr any{};
    // The result of inet_pton has to be tested too: any starts as zero, which is INADDR_ANY
    // itself, so a host that doesn't parse would otherwise pass for the wildcard.
    if (!broadcast.empty() && inet_pton(AF_INET, host.c_str(), &any) == 1 &&
        any.s_addr == htonl(INADDR_ANY))
        usage_error("-b goes with a unicast -H; on 0.0.0.0 every broadcast is taken already");
    // With -q no request lines are printed, so a closed standard output is acceptable.
    if (!quiet && (closed & kStdoutClosed)) {
        say("standard output is closed: nowhere to put the line per request (-q for none)");
        return kExitFailed;
    }
    options.print = !quiet;

    // Set up before the listening line is printed, so a script that sends SIGTERM as soon as it
    // reads that line is already heard through this descriptor.
    const int sig = stop_signals_fd();

    peer_log_start();
    LuxService service(options);
    // The message reads errno right after the failed start; a call placed between the two could
    // overwrite the reason.
    if (!service.start(host, port, broadcast)) {
        say("cannot bind %s:%s: %s", host.c_str(), port.c_str(), strerror(errno));
        return kExitFailed;
    }
    peer_log_show();
    // Always said: scripts wait for this line to know the responder is ready.
    say("listening on %s:%s%s%s", host.c_str(), port.c_str(), broadcast.empty() ? "" : " and ",
        broadcast.c_str());
    for (;;) {
        // The service may fill at most two slots, because the signal descriptor takes the one
        // after them: with n = 2 it sits in fds[2] and poll watches three.
        struct pollfd fds[3];
        const int n = service.pollfds(fds);
        fds[n] = {sig, POLLIN, 0};
        const int ready = poll(fds, static_cast<nfds_t>(n) + 1, service.next_ms());
        // An interrupted poll gives -1 with EINTR; it skips the tests below, still answers what is
        // due and polls again.
        if (ready < 0 && errno != EINTR)
            break;
        // Looked at before the service's own descriptors, so a stop signal wins over requests that
        // are waiting.
        if (ready > 0 && fds[n].revents)
            break;
        // Only n is passed on, which keeps the signal slot out of the service's view.
        if (ready > 0)
            service.step(fds, n);
        // Runs after a timeout as well, when ready is 0: that is how a reply held back by --delay
        // goes out with no new packet to wake the loop.
        service.answer_due();
    }
    return kExitOk;
}
