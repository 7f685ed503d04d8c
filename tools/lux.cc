// SPDX-License-Identifier: MIT
// lux: one LUX request, and every reply to it, from the shell.
//
//   lux [OPTIONS] OPCODE
//
// Exit status: 0 at least one valid reply, 1 a failed exchange, 2 bad usage
// (nothing sent), 3 the peer's port refused the request, 4 no reply in time,
// 5 only replies with an error code.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <yakv2/log.h>
#include <yakv2/lux/client.h>

#include "address.h"
#include "broadcast_rule.h"
#include "cli.h"
#include "client_args.h"
#include "failure.h"
#include "interrupt.h"
#include "library_log.h"
#include "lux_bytes.h"
#include "stats.h"
#include "stdio_endpoints.h"

using namespace yakv2_tools;

namespace
{

const char kHelp[] =
    "usage: lux [OPTIONS] OPCODE\n"
    "  -H, --host HOST          an IPv4 address or a name (default YAKV2_HOST, else\n"
    "                           127.0.0.1); a broadcast address (255.255.255.255 or an\n"
    "                           interface's) or a multicast group lists every responder\n"
    "  -p, --port PORT          default YAKV2_PORT, else 20002\n"
    "  -d, --data HEX | -i, --in FILE|-   request payload, at most 1008 bytes (default: none)\n"
    "  -o, --out FILE|-         the reply payload (unicast only)\n"
    "  -w, --wait SECONDS       how long to collect replies to a broadcast (default 2)\n"
    "  -t, --timeout SECONDS    how long to wait for a unicast reply (default: the client's, 10)\n"
    "      --max-time SECONDS   give up after this long, whatever the step\n"
    "      --json               one JSON object per reply (address, port, size, opcode,\n"
    "                           error_code, payload as hex)\n"
    "      --stats              a line of sizes and times on standard error\n"
    "      --log FILE           the library's trace and errors into FILE\n"
    "  -v, --verbose            the library's trace and errors on standard error\n"
    "  -q, --quiet              also keep the library's info lines out of syslog\n"
    "  -h, --help, -V, --version\n"
    "OPCODE is decimal or 0x-hex, 0 to 65535. Exit status: 0 at least one valid reply,\n"
    "1 a failed exchange, 2 bad usage, 3 the peer's port refused the request, 4 no reply\n"
    "in time, 5 only replies with an error code.\n";

enum LongOnly { kJson = 256 };

const option kOptions[] = {
    YAKV2_CLIENT_OPTIONS,
    {"data", required_argument, nullptr, 'd'},
    {"in", required_argument, nullptr, 'i'},
    {"out", required_argument, nullptr, 'o'},
    {"wait", required_argument, nullptr, 'w'},
    {"json", no_argument, nullptr, kJson},
    YAKV2_HELP_OPTIONS,
};

struct Args : ClientArgs {
    Bytes payload;
    bool has_data = false;
    const char *in = nullptr;
    const char *out = nullptr;
    double wait = 2;
    bool json = false;
    uint16_t opcode = 0;
    bool broadcast = false;
    in_addr dest{}; // the request's destination
    Addresses peers;
    ReplyTarget target; // what -o names
};

// How the run ended, for the last word of --json when no reply was listed.
struct Result {
    int status = kExitOk;
    char reason[2048] = "";
    bool listed = false; // a reply was printed (in JSON, an object of its own)
};

// With --json, an outcome that listed no reply is one object too: where
// the request went (the host as given when it did not resolve), its
// opcode, the exit status and why.
void print_result(FILE *f, const Args &a, const Result &r)
{
    if (!a.json || r.listed)
        return;
    (void)fprintf(f, "{\"address\":");
    print_json_string(f, a.peers.count > 0 ? a.peers.first().numeric : a.host);
    (void)fprintf(f, ",\"port\":%lu,\"opcode\":%u,\"status\":%d,\"reason\":",
                  strtoul(a.port, nullptr, 10), a.opcode, r.status);
    print_json_string(f, r.reason[0] ? r.reason : "failed");
    (void)fprintf(f, "}\n");
    (void)fflush(f);
}

// Readies the object --json is to print should --max-time run out before
// a reply is listed.
void arm_max_time_json(const Args &a)
{
    if (!a.json || a.max_time <= 0)
        return;
    Result r;
    r.status = kExitTimeout;
    (void)snprintf(r.reason, sizeof(r.reason), "%s", max_time_reason());
    set_limit_output_printed([&](FILE *f) { print_result(f, a, r); });
}

// A reply is listed: from now on --max-time adds nothing to the listing.
void listed(Result &r)
{
    if (!r.listed)
        set_limit_output(nullptr, 0);
    r.listed = true;
}

// Ends the run before anything was sent, after its message.
[[noreturn]] void end_early(const Args &a, int status, const char *reason)
{
    Result r;
    r.status = status;
    (void)snprintf(r.reason, sizeof(r.reason), "%s", reason);
    print_result(stdout, a, r);
    exit(status);
}

// A broadcast wants every responder's reply; the library sends it as one
// by the same rule.
// 1 or 0, or -1 after a message when the kernel cannot tell.
int is_broadcast(const char *host)
{
    in_addr addr;
    inet_pton(AF_INET, host, &addr);
    yakv2::BroadcastRuleFailure why;
    const int found = yakv2::destination_is_broadcast(addr, why);
    if (found < 0) {
        say("cannot ask the kernel whether %s is a broadcast address: %s", host,
            strerror(why.error));
        return -1;
    }
    return found == 1;
}

// Where the request goes, once the arguments are known good.
void find_peer(Args &a)
{
    const char *why = nullptr;
    char reason[sizeof(Result::reason)];
    if (!resolve(a.host, a.port, AF_INET, a.peers, why)) {
        (void)snprintf(reason, sizeof(reason), "cannot resolve %s: %s", a.host, why);
        say("%s", reason);
        end_early(a, kExitConnect, reason);
    }
    const int broadcast = is_broadcast(a.peers.first().numeric);
    if (broadcast < 0) {
        (void)snprintf(reason, sizeof(reason),
                       "cannot ask the kernel whether %s is a broadcast address",
                       a.peers.first().numeric);
        end_early(a, kExitFailed, reason);
    }
    a.broadcast = broadcast == 1;
    inet_pton(AF_INET, a.peers.first().numeric, &a.dest);
}

void parse(int argc, char **argv, Args &a)
{
    uint32_t n = 0;
    opterr = 0; // unknown options are named by help_version_or_usage
    for (int c; (c = getopt_long(argc, argv, ":" YAKV2_CLIENT_SHORT_OPTIONS "d:i:o:w:hV", kOptions,
                                 nullptr)) != -1;) {
        if (client_option(c, optarg, a))
            continue;
        switch (c) {
        case 'd':
            if (!parse_hex(optarg, a.payload))
                usage_error("bad hex payload '%s'", optarg);
            a.has_data = true;
            break;
        case 'i':
            a.in = optarg;
            break;
        case 'o':
            a.out = optarg;
            break;
        case 'w':
            if (!parse_seconds(optarg, a.wait))
                usage_error("bad wait '%s' (seconds)", optarg);
            break;
        case kJson:
            a.json = true;
            break;
        default:
            help_version_or_usage(c, argv, kHelp);
        }
    }
    if (argc - optind != 1)
        usage_error(argc == optind ? "no OPCODE" : "one OPCODE only");
    if (!parse_number(argv[optind], 65535, n))
        usage_error("bad opcode '%s' (0 to 65535, decimal or 0x-hex)", argv[optind]);
    a.opcode = static_cast<uint16_t>(n);
    if (a.has_data && a.in)
        usage_error("-d and -i both give the payload");
    default_endpoint(a, "127.0.0.1", "20002", true);
    if (is_ipv6_literal(a.host))
        usage_error("LUX runs over IPv4 only, not to '%s'", a.host);
    // From here on: reading a FIFO may wait for its writer.
    handle_interruptions(a.max_time);
    arm_max_time_json(a);
    if (a.in) {
        const bool from_stdin = strcmp(a.in, "-") == 0;
        int fd = STDIN_FILENO;
        if (!from_stdin && is_stream_input(a.in)) {
            fd = open(a.in, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                usage_error("cannot read %s: %s", a.in, strerror(errno));
        } else if (!from_stdin) {
            uint64_t size = 0;
            fd = open_input_file(a.in, size);
            if (size > LUX_MAX_PAYLOAD)
                usage_error("%s holds more than %d bytes, the most a request carries", a.in,
                            LUX_MAX_PAYLOAD);
        }
        // One byte past the most a request carries is enough to refuse it.
        if (!read_all(fd, a.payload, LUX_MAX_PAYLOAD))
            usage_error("cannot read %s: %s", from_stdin ? "standard input" : a.in,
                        strerror(errno));
        if (!from_stdin)
            close(fd);
    }
    if (a.payload.size > LUX_MAX_PAYLOAD)
        usage_error("the payload holds more than the %d bytes a request carries", LUX_MAX_PAYLOAD);
    if (!a.has_data && a.in == nullptr)
        warn_unread_stdin("-i");
    find_peer(a);
    arm_max_time_json(a);
    if (a.broadcast && a.out)
        usage_error("-o takes a unicast reply; a broadcast lists every reply");
    prepare_reply_target(a.out, a.target);
}

struct Seen {
    char address[INET_ADDRSTRLEN] = "?";
    unsigned port = 0;
    in_addr from{};
    LUX_HDR hdr{};
    bool checksum_ok = false;
    uint8_t payload[LUX_MAX_PAYLOAD];
    size_t payload_size = 0;
    bool is_error_reply = false; // well formed, the right opcode, error code set
};

// Looks at the next datagram without taking it, so that a reply the
// library refuses for its error code can still be listed with it.
bool peek(int sock, uint16_t opcode, Seen &out)
{
    uint8_t buf[LUX_PACKET_SIZE];
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n;
    do
        n = recvfrom(sock, buf, sizeof(buf), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&from), &len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    out = Seen();
    inet_ntop(AF_INET, &from.sin_addr, out.address, sizeof(out.address));
    out.port = ntohs(from.sin_port);
    out.from = from.sin_addr;
    const size_t got = static_cast<size_t>(n);
    if (got <= sizeof(buf) && lux_header_parse(buf, got, out.hdr, out.checksum_ok) &&
        got == static_cast<size_t>(LUX_HDR_SIZE + out.hdr.size)) {
        out.payload_size = got - LUX_HDR_SIZE;
        memcpy(out.payload, buf + LUX_HDR_SIZE, out.payload_size);
        out.is_error_reply = out.checksum_ok && out.hdr.error_code != 0 && out.hdr.opcode == opcode;
    }
    return true;
}

// After a unicast request only its destination answers; the library drops
// anything else, and so does the listing of error replies.
bool from_destination(const Args &a, const Seen &s)
{
    return s.from.s_addr == a.dest.s_addr && s.port == strtoul(a.port, nullptr, 10);
}

void print_reply(const Args &a, const Seen &s, const uint8_t *payload, size_t size)
{
    if (a.json) {
        printf("{\"address\":\"%s\",\"port\":%u,\"size\":%zu,\"opcode\":%u,\"error_code\":%u,"
               "\"payload\":\"",
               s.address, s.port, size, s.hdr.opcode, s.hdr.error_code);
        print_hex(stdout, payload, size);
        printf("\"}\n");
    } else {
        constexpr size_t kShown = 64;
        printf("%s:%u %zu", s.address, s.port, size);
        if (size > 0) {
            putchar(' ');
            print_hex(stdout, payload, size < kShown ? size : kShown);
            if (size > kShown)
                printf("...");
        }
        if (s.hdr.error_code != 0)
            printf(" error 0x%02x", s.hdr.error_code);
        printf("\n");
    }
    (void)fflush(stdout);
}

// The responders that answered a broadcast, each once however often it
// answered: address and port.
class Responders
{
  public:
    void add(const Seen &s)
    {
        for (size_t i = 0; i < count_; i++)
            if (seen_[i].addr.s_addr == s.from.s_addr && seen_[i].port == s.port)
                return;
        if (count_ < kMost)
            seen_[count_] = {s.from, s.port};
        count_++;
    }
    size_t count() const { return count_; }

  private:
    // Past this many, each further reply counts as another responder.
    static constexpr size_t kMost = 4096;
    struct Key {
        in_addr addr;
        unsigned port;
    };
    Key seen_[kMost];
    size_t count_ = 0;
};

// Why a reply from the destination was refused, as the client's record
// tells it; a reply to another opcode with the opcode it carried. False
// when it was not refused for itself.
bool refusal_reason(const LuxClient *c, const Seen &seen, Failure &out)
{
    const Yakv2Error *e = lux_client_last_error(c);
    if (e->kind == YAKV2_ERR_PROTOCOL && e->detail == YAKV2_ERR_OTHER_OPCODE) {
        (void)snprintf(out.reason, sizeof(out.reason),
                       "Received LUX packet with mismatched opcode (0x%04x)", seen.hdr.opcode);
        return true;
    }
    if (e->kind == YAKV2_ERR_NONE || e->detail == YAKV2_ERR_OTHER_SENDER)
        return false;
    out = explain(*e, FailureContext());
    return true;
}

// Receives until the deadline: every reply after a broadcast, the first
// one after a unicast request, and fills `r`.
void receive(const Args &a, LuxClient *c, const char *step, double sent, Result &r)
{
    const double limit = a.broadcast ? a.wait : a.timeout >= 0 ? a.timeout : c->timeout;
    const double deadline = sent + limit;
    int valid = 0;
    int answered = 0;
    double first_reply = -1;
    double last_reply = -1;
    Seen stranger; // the last reply dropped for coming from elsewhere
    static Responders responders;
    int refused = 0;
    uint8_t error_code = 0;
    Failure spoilt; // why the first reply from the destination was refused
    bool have_spoilt = false;
    const ReplyTarget listing; // standard output
    // Once even with -t 0: a reply may be waiting already.
    for (bool first = true;; first = false) {
        double left = deadline - monotonic_seconds();
        if (left <= 0 && !first)
            break;
        if (left < 0)
            left = 0;
        pollfd pfd = {c->sock, POLLIN, 0};
        // -w allows more milliseconds than an int holds.
        const double ms = left > 0 ? left * 1000 + 1 : 0;
        const int ready = poll(&pfd, 1, ms < INT_MAX ? static_cast<int>(ms) : INT_MAX);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            r.status = kExitFailed;
            (void)snprintf(r.reason, sizeof(r.reason), "waiting for the reply: %s",
                           strerror(errno));
            say("%s failed: %s", step, r.reason);
            return;
        }
        if (ready == 0)
            continue; // the deadline ends the loop (after the first look)
        Seen seen;
        if (!peek(c->sock, a.opcode, seen)) {
            // The kernel's note that nothing listens on the peer's port.
            if (errno == ECONNREFUSED && !a.broadcast)
                refused = errno;
            if (refused)
                break;
            continue;
        }
        uint8_t reply[LUX_MAX_PAYLOAD];
        ClientSinkBuffer buffer;
        client_sink_buffer_init(&buffer, reply, sizeof(reply));
        ReplyOutput output(a.broadcast || a.json ? listing : a.target, nullptr);
        ClientSink *sink = a.broadcast || a.json ? &buffer.base : output.sink();
        if (sink == nullptr) {
            r.status = kExitFailed;
            (void)snprintf(r.reason, sizeof(r.reason), "cannot write %s", output_name(a.out));
            return;
        }
        const int n = lux_client_recv_reply(c, a.opcode, sink);
        const double at = monotonic_seconds() - sent;
        if (n >= 0) {
            valid++;
            answered++;
            responders.add(seen);
            if (a.broadcast || a.json) {
                print_reply(a, seen, reply, static_cast<size_t>(n));
                listed(r);
            } else if (!output.finish(true)) {
                r.status = kExitFailed;
                (void)snprintf(r.reason, sizeof(r.reason), "cannot write %s", output_name(a.out));
                return;
            }
        } else if (output.write_failed()) {
            output.finish(false);
            r.status = kExitFailed;
            (void)snprintf(r.reason, sizeof(r.reason), "writing %s: %s", output_name(a.out),
                           strerror(output.write_error()));
            say("%s failed: %s", step, r.reason);
            return;
        } else if (seen.is_error_reply && (a.broadcast || from_destination(a, seen))) {
            answered++;
            responders.add(seen);
            error_code = seen.hdr.error_code;
            if (a.broadcast || a.json) {
                print_reply(a, seen, seen.payload, seen.payload_size);
                listed(r);
            }
        } else {
            output.finish(false);
            if (!a.broadcast && !from_destination(a, seen))
                stranger = seen;
            else if (!have_spoilt && !a.broadcast)
                have_spoilt = refusal_reason(c, seen, spoilt);
            continue; // refused by the library, which logged why
        }
        if (first_reply < 0)
            first_reply = at;
        last_reply = at;
        if (!a.broadcast)
            break;
    }
    if (a.stats && answered > 0)
        say("request 0x%04x: %zu B out; %d repl%s, the first after %.3f ms, the last after %.3f "
            "ms",
            a.opcode, a.payload.size, answered, answered == 1 ? "y" : "ies", first_reply * 1000,
            last_reply * 1000);
    if (a.broadcast)
        say("%zu responder%s", responders.count(), responders.count() == 1 ? "" : "s");
    if (valid > 0) {
        r.status = kExitOk;
        return;
    }
    if (refused) {
        r.status = kExitConnect;
        (void)snprintf(r.reason, sizeof(r.reason), "%s", strerror(refused));
        say("%s failed: %s", step, r.reason);
        return;
    }
    if (answered > 0) {
        r.status = kExitPeerError;
        (void)snprintf(r.reason, sizeof(r.reason), "the peer answered with error code 0x%02x",
                       error_code);
        if (!a.broadcast)
            say("%s failed: %s", step, r.reason);
        return;
    }
    if (have_spoilt) {
        report(step, spoilt);
        r.status = kExitFailed;
        (void)snprintf(r.reason, sizeof(r.reason), "%s",
                       spoilt.reason[0] ? spoilt.reason : "failed");
        return;
    }
    if (a.broadcast) {
        r.status = kExitTimeout;
        (void)snprintf(r.reason, sizeof(r.reason), "no responder within %g s", limit);
        return;
    }
    r.status = kExitTimeout;
    (void)snprintf(r.reason, sizeof(r.reason), "no reply within %g s", limit);
    say("%s failed: %s", step, r.reason);
    if (stranger.port != 0)
        say("%s:%u answered instead, and a reply counts only from the address and port the "
            "request went to",
            stranger.address, stranger.port);
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned closed = open_standard_descriptors();
    messages.prog = "lux";
    messages.build = library_build();
    // A closed standard output is a failed write (exit 1), not a kill.
    (void)signal(SIGPIPE, SIG_IGN);
    Args a;
    parse(argc, argv, a);
    if ((closed & kStdoutClosed) &&
        (a.broadcast || a.json || a.out == nullptr || strcmp(a.out, "-") == 0)) {
        say("standard output is closed: nowhere to put the %s", a.broadcast ? "replies" : "reply");
        return kExitFailed;
    }
    start_logging(a, "lux");
    Result r;
    char step[sizeof(Address::shown) + 32];
    (void)snprintf(step, sizeof(step), "request 0x%04x to %s", a.opcode, a.peers.first().shown);
    clear_first_error();
    LuxClient *c = lux_client_new(a.peers.first().numeric, a.port);
    if (c == nullptr) {
        const Failure f = explain_creation(first_error());
        r.status = report("creating the client", f);
        (void)snprintf(r.reason, sizeof(r.reason), "%s", f.reason);
    } else {
        // The library counts whole seconds; the wait for replies is the tool's.
        if (a.timeout >= 0)
            c->timeout = static_cast<int>(ceil(a.timeout));
        ClientSourceBuffer src;
        client_source_buffer_init(&src, a.payload.data, static_cast<int>(a.payload.size));
        // The kernel reports a unicast request to a port nobody listens on
        // (an ICMP port unreachable) to an unconnected socket only when asked.
        const int on = 1;
        if (!a.broadcast)
            setsockopt(c->sock, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
        const double sent = monotonic_seconds();
        if (lux_client_send_request(c, a.opcode, &src.base) < 0) {
            const Failure f = explain(*lux_client_last_error(c), FailureContext());
            r.status = report(step, f);
            (void)snprintf(r.reason, sizeof(r.reason), "%s", f.reason);
        } else {
            receive(a, c, step, sent, r);
        }
        lux_client_free(c);
    }
    stop_logging();
    print_result(stdout, a, r);
    if (fflush(stdout) != 0 && r.status == kExitOk) {
        say("cannot write to standard output");
        r.status = kExitFailed;
    }
    return r.status;
}
