// SPDX-License-Identifier: MIT
// lux-peer: the reference LUX responder as a program.
//
//   lux-peer [-H ADDR] [-p PORT] [-b ADDR] [--echo | --reply HEX] [--error-code N]
//            [--delay MS] [--fault NAME[=VALUE]] [-q]
//
// Answers each valid request until SIGINT or SIGTERM; one line per request
// on standard output unless -q.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "cli.h"
#include "lux_responder.h"

using namespace yakv2_tools;

namespace
{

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
    "                           silent, twice\n"
    "  -q, --quiet              no line per request\n"
    "  -h, --help, -V, --version\n";

// Values start at 256, above any character code, so a long-only option returned by getopt_long
// can't be taken for a short option's letter in main's switch.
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

// The type a signal handler may write safely; volatile makes the loop in main read it afresh on
// each pass.
volatile sig_atomic_t stop = 0;

// Sets the flag and nothing else, since printing or freeing memory isn't allowed in a signal
// handler. The loop in main ends once its current wait and batch of lines are done.
void on_signal(int)
{
    stop = 1;
}

// Turns one --fault argument into a LuxFault with a single field set. A name counts only in its
// proper form: "size=12" sets size to 12, while "size" alone, "silent=1" and "length=0" all end in
// unknown_fault. Zero is accepted for opcode and size.
LuxFault parse_fault(const char *text)
{
    // The limit of 65535 matches the uint16_t casts below, which would otherwise cut a larger
    // value short.
    const FaultOption option = fault_option(text, 65535);
    const std::string name = option.name;
    const uint32_t value = option.value;
    LuxFault f;
    if (name == "bad-checksum" && !option.has_value)
        f.bad_checksum = true;
    else if (name == "silent" && !option.has_value)
        f.silent = true;
    else if (name == "twice" && !option.has_value)
        f.twice = true;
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
    const unsigned closed = open_standard_descriptors();
    messages.prog = "lux-peer";
    LuxResponder::Options options;
    options.other_host.clear();
    std::vector<uint8_t> reply;
    Bytes bytes;
    bool fixed_reply = false;
    bool echo = false;
    uint32_t error_code = 0;
    uint32_t delay_ms = 0;
    bool has_fault = false;
    LuxFault fault;
    bool quiet = false;
    opterr = 0; // unknown options are named by help_version_or_usage
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option; both reach the default case.
    for (int c; (c = getopt_long(argc, argv, ":H:p:b:qhV", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'H':
            options.host = optarg;
            break;
        case 'p':
            options.port = port_option(optarg);
            break;
        case 'b':
            options.broadcast = optarg;
            break;
        case kEcho:
            echo = true;
            break;
        case kReply:
            if (!parse_hex(optarg, bytes) || bytes.size > LUX_MAX_PAYLOAD)
                usage_error("bad reply '%s' (hex, at most %d bytes)", optarg, LUX_MAX_PAYLOAD);
            reply.assign(bytes.data, bytes.data + bytes.size);
            // A flag of its own, because an empty vector could not tell a fixed reply without
            // bytes from no --reply at all.
            fixed_reply = true;
            break;
        case kErrorCode:
            // The bound of 255 lets the handler narrow the code to uint8_t without loss.
            if (!parse_number(optarg, 255, error_code))
                usage_error("bad error code '%s' (0 to 255)", optarg);
            break;
        case kDelay:
            // At most 3600 * 1000 = 3,600,000 ms, one hour.
            if (!parse_number(optarg, 3600 * 1000, delay_ms))
                usage_error("bad delay '%s' (milliseconds)", optarg);
            options.delay = std::chrono::milliseconds(delay_ms);
            break;
        case kFault:
            // Each --fault replaces the previous one entirely: "--fault silent --fault twice"
            // leaves only twice.
            fault = parse_fault(optarg);
            has_fault = true;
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
    // Echoing is what happens without --reply, so the echo flag serves only this check.
    if (echo && fixed_reply)
        usage_error("--echo and --reply exclude each other");
    // A responder on the wildcard address already takes every broadcast to
    // its port; a second socket would answer each of them twice.
    in_addr host{};
    // A host that isn't a dotted IPv4 address makes inet_pton return something other than 1 and
    // passes here; it is left to the responder's constructor.
    if (!options.broadcast.empty() && inet_pton(AF_INET, options.host.c_str(), &host) == 1 &&
        host.s_addr == htonl(INADDR_ANY))
        usage_error("-b goes with a unicast -H; on 0.0.0.0 every broadcast is taken already");
    if (!quiet && (closed & kStdoutClosed)) {
        say("standard output is closed: nowhere to put the line per request (-q for none)");
        return kExitFailed;
    }

    LuxResponder responder(options);
    // The constructor reports failure through error(), so this has to be checked before the
    // responder is used.
    if (!responder.error().empty()) {
        say("%s", responder.error().c_str());
        return kExitFailed;
    }
    // Captures by value, so the handler owns copies of the reply bytes and the error code. It
    // starts from the echo and overwrites only the payload, when one was given, and the error
    // code, which is 0 by default.
    responder.set_handler([=](const LuxRequest &request) {
        LuxReply r = LuxResponder::echo(request);
        if (fixed_reply)
            r.payload = reply;
        r.error_code = static_cast<uint8_t>(error_code);
        return r;
    });
    if (has_fault)
        responder.set_fault_every(fault);
    // Zeroed, so sa_flags lacks SA_RESTART. The handlers go in before the "listening" line: a
    // script that sends SIGTERM as soon as it reads that line gets the orderly exit, not the
    // default kill.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Always said: scripts wait for this line to know the responder is ready.
    say("listening on %s:%u%s%s", options.host.c_str(), options.port,
        options.broadcast.empty() ? "" : " and ", options.broadcast.c_str());
    while (!stop) {
        // The 200 ms limit makes the loop look at the stop flag regularly even when no request
        // arrives.
        responder.wait_received(1, std::chrono::milliseconds(200));
        // Requests are taken under -q too; only the printing is skipped.
        for (const auto &r : responder.take()) {
            char from[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &r.from.sin_addr, from, sizeof(from));
            if (!quiet)
                printf("%s:%u opcode 0x%04x size %zu%s%s\n", from, ntohs(r.from.sin_port),
                       r.hdr.opcode, r.payload.size(), r.broadcast ? " (broadcast)" : "",
                       r.valid ? "" : " (invalid, not answered)");
        }
        (void)fflush(stdout);
    }
    // Being stopped by SIGINT or SIGTERM is the normal end, hence a success status.
    return kExitOk;
}
