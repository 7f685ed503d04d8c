// lux: one LUX request, and every reply to it, from the shell.
//
//   lux [OPTIONS] OPCODE
//
// Exit status: 0 at least one valid reply, 1 none or a failed exchange,
// 2 bad usage (nothing sent).
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <yakv2/log.h>
#include <yakv2/lux/client.h>

#include "broadcast_rule.h"
#include "cli.h"
#include "client_args.h"
#include "lux_bytes.h"
#include "stdio_endpoints.h"

using namespace yakv2_tools;

namespace
{

const char kHelp[] =
    "usage: lux [OPTIONS] OPCODE\n"
    "  -H, --host ADDR          default 127.0.0.1; a broadcast address (255.255.255.255 or an\n"
    "                           interface's) lists every responder\n"
    "  -p, --port PORT          default 20002\n"
    "  -d, --data HEX | -i, --in FILE|-   request payload, at most 1008 bytes (default: none)\n"
    "  -o, --out FILE|-         the reply payload (unicast only)\n"
    "  -w, --wait SECONDS       how long to collect replies to a broadcast (default 2)\n"
    "  -t, --timeout SECONDS    how long to wait for a unicast reply (default: the client's, 10)\n"
    "      --json               one JSON object per reply (address, port, size, opcode,\n"
    "                           error_code, payload as hex)\n"
    "      --log FILE           where the library's standard-error lines go (default: discarded)\n"
    "  -v, --verbose            leave the library's standard-error lines on the terminal\n"
    "  -q, --quiet              also keep the library's info lines out of syslog\n"
    "  -h, --help, -V, --version\n"
    "OPCODE is decimal or 0x-hex, 0 to 65535. Exit status: 0 at least one valid reply,\n"
    "1 none or a failed exchange, 2 bad usage.\n";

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
    Args()
    {
        host = "127.0.0.1";
        port = "20002";
    }
    Bytes payload;
    bool has_data = false;
    const char *in = nullptr;
    const char *out = nullptr;
    double wait = 2;
    bool json = false;
    uint16_t opcode = 0;
    bool broadcast = false;
    in_addr dest{}; // the request's destination
};

// A broadcast wants every responder's reply; the library sends it as one
// by the same rule.
bool is_broadcast(const char *host)
{
    in_addr addr;
    if (inet_pton(AF_INET, host, &addr) != 1)
        usage_error("not a numeric IPv4 address: '%s'", host);
    yakv2::BroadcastRuleFailure why;
    const int found = yakv2::destination_is_broadcast(addr, why);
    if (found < 0) {
        say("cannot ask the kernel whether %s is a broadcast address: %s", host,
            strerror(why.error));
        exit(kExitFailed);
    }
    return found == 1;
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
    if (a.in && strcmp(a.in, "-") == 0) {
        // One byte past the most a request carries is enough to refuse it.
        if (!read_all(STDIN_FILENO, a.payload, LUX_MAX_PAYLOAD))
            usage_error("cannot read standard input: %s", strerror(errno));
    } else if (a.in) {
        uint64_t size = 0;
        const int fd = open_input_file(a.in, size);
        if (size > LUX_MAX_PAYLOAD)
            usage_error("%s holds more than %d bytes, the most a request carries", a.in,
                        LUX_MAX_PAYLOAD);
        if (!read_all(fd, a.payload))
            usage_error("cannot read %s: %s", a.in, strerror(errno));
        close(fd);
    }
    if (a.payload.size > LUX_MAX_PAYLOAD)
        usage_error("a payload of %zu bytes is more than the %d a request carries", a.payload.size,
                    LUX_MAX_PAYLOAD);
    a.broadcast = is_broadcast(a.host);
    inet_pton(AF_INET, a.host, &a.dest);
    if (a.broadcast && a.out)
        usage_error("-o takes a unicast reply; a broadcast lists every reply");
    if (a.out)
        check_output_file(a.out);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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
    fflush(stdout);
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

// Receives until the deadline: every reply after a broadcast, the first
// one after a unicast request. Looks at least once, without waiting when
// the time allowed is nothing. Returns the exit status.
int receive(const Args &a, LuxClient *c)
{
    const double limit = a.broadcast ? a.wait : c->timeout;
    const double deadline = now() + limit;
    int valid = 0;
    int answered = 0;
    Seen stranger; // the last reply dropped for coming from elsewhere
    static Responders responders;
    for (bool first = true;; first = false) {
        double left = deadline - now();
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
            say("waiting for a reply failed: %s", strerror(errno));
            return kExitFailed;
        }
        if (ready == 0)
            continue; // the deadline ends the loop (after the first look)
        Seen seen;
        if (!peek(c->sock, a.opcode, seen))
            continue;
        uint8_t reply[LUX_MAX_PAYLOAD];
        ClientSinkBuffer buffer;
        client_sink_buffer_init(&buffer, reply, sizeof(reply));
        ReplyOutput output(a.broadcast || a.json ? nullptr : a.out, nullptr);
        ClientSink *sink = a.broadcast || a.json ? &buffer.base : output.sink();
        const int n = lux_client_recv_reply(c, a.opcode, sink);
        if (n >= 0) {
            valid++;
            answered++;
            responders.add(seen);
            if (a.broadcast || a.json)
                print_reply(a, seen, reply, static_cast<size_t>(n));
            else if (!output.finish()) {
                say("cannot write the reply to %s", output_name(a.out));
                return kExitFailed;
            }
        } else if (output.write_failed()) {
            say("cannot write the reply to %s", output_name(a.out));
            return kExitFailed;
        } else if (seen.is_error_reply && (a.broadcast || from_destination(a, seen))) {
            answered++;
            responders.add(seen);
            if (a.broadcast || a.json)
                print_reply(a, seen, seen.payload, seen.payload_size);
            else
                say("%s:%u answered with error code 0x%02x", seen.address, seen.port,
                    seen.hdr.error_code);
        } else {
            if (!a.broadcast && !from_destination(a, seen))
                stranger = seen;
            continue; // refused by the library, which logged why
        }
        if (!a.broadcast)
            break;
    }
    if (a.broadcast)
        say("%zu responder%s", responders.count(), responders.count() == 1 ? "" : "s");
    else if (answered == 0) {
        report_failure(a, "waiting for the reply");
        if (stranger.port != 0)
            say("%s:%u answered instead, and a reply counts only from the address and port the "
                "request went to",
                stranger.address, stranger.port);
    }
    return valid > 0 ? kExitOk : kExitFailed;
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned closed = open_standard_descriptors();
    messages.prog = "lux";
    // A closed standard output is a failed write (exit 1), not a kill.
    signal(SIGPIPE, SIG_IGN);
    Args a;
    parse(argc, argv, a);
    if ((closed & kStdoutClosed) &&
        (a.broadcast || a.json || a.out == nullptr || strcmp(a.out, "-") == 0)) {
        say("standard output is closed: nowhere to put the %s", a.broadcast ? "replies" : "reply");
        return kExitFailed;
    }
    start_logging(a, "lux");
    int rc = kExitFailed;
    LuxClient *c = lux_client_new(a.host, a.port);
    if (c == nullptr) {
        report_failure(a, "creating the client");
    } else {
        if (a.timeout >= 0)
            c->timeout = a.timeout;
        ClientSourceBuffer src;
        client_source_buffer_init(&src, a.payload.data, static_cast<int>(a.payload.size));
        char step[64];
        snprintf(step, sizeof(step), "request 0x%04x to %s:%s", a.opcode, a.host, a.port);
        if (lux_client_send_request(c, a.opcode, &src.base) < 0)
            report_failure(a, step);
        else
            rc = receive(a, c);
        lux_client_free(c);
    }
    stop_logging();
    if (fflush(stdout) != 0 && rc == kExitOk) {
        say("cannot write to standard output");
        rc = kExitFailed;
    }
    return rc;
}
