// SPDX-License-Identifier: MIT
// yak-peer: the reference YAK peer as a program, for testing devices and
// applications against a known-good (or known-bad) peer.
//
//   yak-peer [-H ADDR] [-p PORT] [--echo | --dir DIR | --size N] [--fault NAME[=VALUE]]
//            [--ack-last-with-push] [--delay MS] [--once] [-q]
//
// Serves YAKv1.0 and YAKv1.1 conversations, one thread per connection,
// until SIGINT or SIGTERM (or, with --once, the end of the first
// connection). One line per request on standard output unless -q.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "cli.h"
#include "yak_peer.h"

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

Fault parse_fault(const char *text)
{
    const FaultOption option = fault_option(text, UINT32_MAX);
    Fault f;
    f.value = option.value;
    if (!fault_kind_from_name(option.name, f.kind))
        unknown_fault(text);
    return f;
}

// Installed as the on_request hook, so connections on different threads may call it at once. Hence
// localtime_r with a local buffer, and a single printf for the whole line, which keeps lines from
// mixing.
void print_request(const Request &r, const Answer &a)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    char when[16];
    (void)strftime(when, sizeof(when), "%H:%M:%S", &tm);
    char result[32];
    // A nonzero error code hides the payload size: code 5 gives "error 0x05", while code 0 with 12
    // bytes gives "out 12".
    if (a.error_code != 0)
        (void)snprintf(result, sizeof(result), "error 0x%02x", a.error_code);
    else
        (void)snprintf(result, sizeof(result), "out %zu", a.payload.size());
    // Nanoseconds are cut down to milliseconds, not rounded: 45678901 prints as .045.
    printf("%s.%03ld %s type %u opcode 0x%04x%s in %zu %s\n", when, now.tv_nsec / 1000000,
           r.ver == 1 ? "YAKv1.0" : "YAKv1.1", r.type, r.opcode, r.opcode == 1 ? " (token)" : "",
           r.payload.size(), result);
    (void)fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before anything else can open a descriptor. New descriptors take the lowest free
    // number, so with standard output closed a socket could become descriptor 1 and receive the
    // request lines.
    const unsigned closed = open_standard_descriptors();
    messages.prog = "yak-peer";
    Options options;
    options.random_token = true;
    options.record = false; // a long-running peer keeps no history
    Fault fault;
    bool once = false;
    bool quiet = false;
    // Counts uses, not kinds, so giving --size twice is refused as well.
    int replies = 0;
    uint32_t n = 0;
    opterr = 0; // unknown options are named by help_version_or_usage
    // The leading ':' makes a missing argument return ':' instead of '?'; both end up in the
    // default case.
    for (int c; (c = getopt_long(argc, argv, ":H:p:qhV", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'H':
            options.host = optarg;
            break;
        case 'p':
            port_option(optarg);
            options.port = optarg;
            break;
        case kEcho:
            options.handler = echo();
            replies++;
            break;
        case kDir: {
            struct stat st;
            // stat follows symbolic links, so a link to a directory is accepted.
            if (stat(optarg, &st) != 0 || !S_ISDIR(st.st_mode))
                usage_error("not a directory: '%s'", optarg);
            options.handler = reply_from_dir(optarg);
            replies++;
            break;
        }
        case kSize:
            if (!parse_number(optarg, INT32_MAX, n))
                usage_error("bad size '%s'", optarg);
            options.handler = reply_of_size(n);
            replies++;
            break;
        case kFault:
            fault = parse_fault(optarg);
            break;
        case kAckPush:
            options.ack_last_with_push = true;
            break;
        case kDelay:
            // The limit is 3600000 ms, one hour, which fits an int, so the cast below loses
            // nothing.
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
    // Tested only after the whole command line is read, since -q may come last.
    if (!quiet && (closed & kStdoutClosed)) {
        say("standard output is closed: nowhere to put the line per request (-q for none)");
        return kExitFailed;
    }
    if (!quiet)
        options.on_request = print_request;

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads started later inherit this mask. Without it a signal could kill the process before
    // peer.stop() runs; one that arrives during startup stays pending for the loop below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Peer peer(options);
    // Set before start(), so that even the first connection meets the fault.
    if (fault.kind != FaultKind::none)
        peer.set_fault(fault, true);
    // The message reads errno, so no call that may change it can go between start() and strerror.
    if (!peer.start()) {
        say("cannot listen on %s:%s: %s", options.host.c_str(), options.port.c_str(),
            strerror(errno));
        return kExitFailed;
    }
    // Always said: scripts wait for this line to know the peer is ready.
    say("listening on %s:%u", options.host.c_str(), peer.port());
    const timespec tick = {0, 100L * 1000 * 1000};
    for (;;) {
        // A timeout or an interruption returns -1 and the loop goes on. With --once the wait ends
        // every 100 ms so the test below can run; otherwise only a signal matters.
        if (sigtimedwait(&stop, nullptr, once ? &tick : nullptr) > 0)
            break;
        // The connection count keeps a peer that nobody has reached yet, and is therefore idle,
        // from exiting at once.
        if (once && peer.connections() > 0 && peer.wait_idle(0))
            break;
    }
    peer.stop();
    return kExitOk;
}
