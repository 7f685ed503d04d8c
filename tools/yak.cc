// SPDX-License-Identifier: MIT
// yak: one YAK conversation per call, from the shell.
//
//   yak [OPTIONS] token
//   yak [OPTIONS] request OPCODE [-i FILE|-] [-o FILE|-]
//
// Exit status: 0 success, 1 the exchange failed, 2 bad usage (nothing sent),
// 3 cannot connect or authenticate, 4 time-out, 5 the peer answered with an
// error code.
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <yakv2/log.h>
#include <yakv2/yak/client.h>

#include "address.h"
#include "cli.h"
#include "client_args.h"
#include "failure.h"
#include "interrupt.h"
#include "library_log.h"
#include "progress.h"
#include "stats.h"
#include "stdio_endpoints.h"

using namespace yakv2_tools;

namespace
{

// Makes one token or request exchange with a peer and turns the result into an exit status. main()
// parses the arguments, reads a streamed request into memory, creates the client and hands it to
// converse(), which connects, prints the token or calls run_requests(), and disconnects. An
// Outcome passes through these steps and gathers status, reason, sizes and times for print_stats()
// and print_json(). Bad usage ends the program before a connection is made; once the client step
// is reached, failures are kept in the Outcome, so that the client is still freed and logging
// stopped.
const char kHelp[] =
    "usage: yak [OPTIONS] token\n"
    "       yak [OPTIONS] request OPCODE [-i FILE|-] [-o FILE|-]\n"
    "  -H, --host HOST          peer: a name, an IPv4 or IPv6 address (default YAKV2_HOST,\n"
    "                           else 127.0.0.1)\n"
    "  -p, --port PORT          default YAKV2_PORT, else 20002; 22 with --ssh\n"
    "      --ssh key|password   the SSH transport: public key, or password (--user, else\n"
    "                           YAKV2_SSH_USER; password from YAKV2_SSH_PASSWORD)\n"
    "  -u, --user NAME\n"
    "  -P, --protocol 1.0|1.1   default 1.1 (token needs 1.1)\n"
    "  -t, --timeout SECONDS    per-wait time-out (default: the library's, 20)\n"
    "      --max-time SECONDS   give up after this long, whatever the step\n"
    "      --type N             business type (default 0)\n"
    "  -i, --in FILE|-          request payload (default: none); - is standard input\n"
    "  -o, --out FILE|-         reply payload (default: standard output)\n"
    "      --count N            the request N times in one association\n"
    "      --stats              a line of sizes and times on standard error\n"
    "      --json               one JSON object on standard output (the reply needs -o)\n"
    "      --log FILE           the library's trace and errors into FILE\n"
    "  -v, --verbose            the library's trace and errors on standard error\n"
    "  -q, --quiet              also keep the library's info lines out of syslog\n"
    "      --no-progress        never draw the progress bar\n"
    "  -h, --help, -V, --version\n"
    "OPCODE is decimal or 0x-hex, 0 to 65535. Exit status: 0 success, 1 the exchange\n"
    "failed, 2 bad usage, 3 cannot connect or authenticate, 4 time-out, 5 the peer\n"
    "answered with an error code.\n";

// Options without a short letter start at 256, above any character getopt_long returns for a short
// one.
enum LongOnly { kSsh = 256, kType, kNoProgress, kCount, kJson };

// A new entry also needs a case in parse(); without one it ends in the default branch, as help,
// version or bad usage.
const option kOptions[] = {
    YAKV2_CLIENT_OPTIONS,
    {"ssh", required_argument, nullptr, kSsh},
    {"user", required_argument, nullptr, 'u'},
    {"protocol", required_argument, nullptr, 'P'},
    {"type", required_argument, nullptr, kType},
    {"in", required_argument, nullptr, 'i'},
    {"out", required_argument, nullptr, 'o'},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"count", required_argument, nullptr, kCount},
    {"json", no_argument, nullptr, kJson},
    YAKV2_HELP_OPTIONS,
};

struct Args : ClientArgs {
    bool ssh = false;
    bool use_password = false;
    const char *user = nullptr;
    uint32_t version = YAK_VERSION_1_1;
    uint8_t type = 0;
    const char *in = nullptr;
    const char *out = nullptr;
    bool progress = true;
    bool token = false;
    uint16_t opcode = 0;
    uint32_t count = 1;
    bool json = false;
    bool in_is_stream = false; // -i names a FIFO, a device or a process substitution
    ReplyTarget target;        // what -o names
};

// As the library takes its settings: set and not empty; never from the
// caller of a set-user-ID program.
const char *setting(const char *name)
{
    const char *value = secure_getenv(name);
    return value && *value ? value : nullptr;
}

// Takes the password out of the environment, so that nothing started later
// inherits it and the process's environment no longer shows it, and keeps
// the only copy. Null when there is none.
char *take_password()
{
    char *value = secure_getenv("YAKV2_SSH_PASSWORD");
    if (value == nullptr)
        return nullptr;
    // The copy comes first, because `value` points into the environment itself and is wiped next.
    // unsetenv alone would drop the entry but leave its bytes in memory.
    char *copy = strdup(value);
    explicit_bzero(value, strlen(value));
    unsetenv("YAKV2_SSH_PASSWORD");
    // Tested only after the wipe, so the password has left the environment even when the program
    // exits here.
    if (copy == nullptr) {
        say("out of memory");
        exit(kExitFailed);
    }
    return copy;
}

void wipe_free(char *secret)
{
    if (secret == nullptr)
        return;
    // explicit_bzero is not optimised away, as a memset just before free could be.
    explicit_bzero(secret, strlen(secret));
    free(secret);
}

// YAKv1.0 carries a request in one packet; YAKv1.1 announces its size in
// a signed 32-bit field.
void check_payload_size(const Args &a, uint64_t size, const char *what)
{
    if (a.version == YAK_VERSION_1_0 && size > YAK_MAX_PAYLOAD)
        usage_error("%s holds more than %d bytes, the most a YAKv1.0 request carries", what,
                    YAK_MAX_PAYLOAD);
    if (size > INT32_MAX)
        usage_error("%s holds more than a request can carry", what);
}

Args parse(int argc, char **argv)
{
    Args a;
    uint32_t n = 0;
    opterr = 0; // unknown options are named by help_version_or_usage
    for (int c; (c = getopt_long(argc, argv, ":" YAKV2_CLIENT_SHORT_OPTIONS "u:P:i:o:hV", kOptions,
                                 nullptr)) != -1;) {
        if (client_option(c, optarg, a))
            continue;
        switch (c) {
        case kSsh:
            a.ssh = true;
            if (strcmp(optarg, "key") == 0)
                a.use_password = false;
            else if (strcmp(optarg, "password") == 0)
                a.use_password = true;
            else
                usage_error("--ssh takes key or password, not '%s'", optarg);
            break;
        case 'u':
            a.user = optarg;
            break;
        case 'P':
            if (strcmp(optarg, "1.0") == 0)
                a.version = YAK_VERSION_1_0;
            else if (strcmp(optarg, "1.1") == 0)
                a.version = YAK_VERSION_1_1;
            else
                usage_error("unknown protocol '%s' (1.0 or 1.1)", optarg);
            break;
        case kType:
            if (!parse_number(optarg, 255, n))
                usage_error("bad business type '%s' (0 to 255)", optarg);
            a.type = static_cast<uint8_t>(n);
            break;
        case 'i':
            a.in = optarg;
            break;
        case 'o':
            a.out = optarg;
            break;
        case kNoProgress:
            a.progress = false;
            break;
        case kCount:
            if (!parse_number(optarg, Timings::kMax, a.count) || a.count == 0)
                usage_error("bad --count '%s' (1 to %zu)", optarg, Timings::kMax);
            break;
        case kJson:
            a.json = true;
            break;
        default:
            help_version_or_usage(c, argv, kHelp);
        }
    }
    const int left = argc - optind;
    if (left == 0)
        usage_error("no command (token or request OPCODE)");
    const char *command = argv[optind];
    if (strcmp(command, "token") == 0) {
        if (left != 1)
            usage_error("token takes no argument");
        if (a.version != YAK_VERSION_1_1)
            usage_error("token needs protocol 1.1");
        if (a.in || a.out)
            usage_error("token takes no -i or -o");
        a.token = true;
    } else if (strcmp(command, "request") == 0) {
        if (left != 2)
            usage_error("request takes one OPCODE");
        if (!parse_number(argv[optind + 1], 65535, n))
            usage_error("bad opcode '%s' (0 to 65535, decimal or 0x-hex)", argv[optind + 1]);
        a.opcode = static_cast<uint16_t>(n);
    } else {
        usage_error("unknown command '%s' (token or request)", command);
    }
    if (a.user && !(a.ssh && a.use_password))
        usage_error("--user goes with --ssh password");
    if (a.ssh && a.use_password && !a.user && !setting("YAKV2_SSH_USER"))
        usage_error("--ssh password needs a user (--user, or YAKV2_SSH_USER)");
    if (a.ssh && a.use_password && !setting("YAKV2_SSH_PASSWORD"))
        usage_error("--ssh password needs the password in YAKV2_SSH_PASSWORD");
    // The user goes with --user: libssh would take one from USER@HOST and
    // log in as someone else than the options say.
    if (a.host && strchr(a.host, '@'))
        usage_error("no user in the host '%s' (--user names the user)", a.host);
    if (a.count > 1 && a.token)
        usage_error("--count goes with request");
    if (a.json && !a.token && (a.out == nullptr || strcmp(a.out, "-") == 0))
        usage_error("--json writes standard output: give the reply -o FILE");
    default_endpoint(a, "127.0.0.1", a.ssh ? "22" : "20002", !a.ssh);
    if (a.in && strcmp(a.in, "-") != 0) {
        a.in_is_stream = is_stream_input(a.in);
        if (!a.in_is_stream)
            check_payload_size(a, check_input_file(a.in), a.in);
    }
    prepare_reply_target(a.out, a.target);
    if (!a.token && a.in == nullptr)
        warn_unread_stdin("-i");
    return a;
}

// Reads a request from standard input or a stream -i names: its size and
// checksum go out with the first chunk.
void read_request(const Args &a, Bytes &request)
{
    const bool from_stdin = strcmp(a.in, "-") == 0;
    const char *name = from_stdin ? "standard input" : a.in;
    const int fd = from_stdin ? STDIN_FILENO : open(a.in, O_RDONLY | O_CLOEXEC);
    const size_t limit = a.version == YAK_VERSION_1_0 ? YAK_MAX_PAYLOAD : INT32_MAX;
    if (fd < 0 || !read_all(fd, request, limit))
        usage_error("cannot read %s: %s", name, strerror(errno));
    if (!from_stdin)
        close(fd);
    check_payload_size(a, request.size, name);
}

// What one run did, for --stats and --json.
struct Outcome {
    int status = kExitOk;
    char reason[2048] = ""; // room for every address of a name and why it failed
    uint64_t request_size = 0;
    uint64_t reply_size = 0;
    double connect_time = 0;
    Timings *timings = nullptr;
};

void fail(Outcome &out, const char *step, const YakClient *c, const FailureContext &ctx)
{
    const Failure f = explain(*yak_client_last_error(c), ctx);
    out.status = report(step, f);
    (void)snprintf(out.reason, sizeof(out.reason), "%s", f.reason[0] ? f.reason : "failed");
}

int run_requests(const Args &a, YakClient *c, const Bytes &request, const FailureContext &ctx,
                 Outcome &outcome)
{
    ClientSource dummy;
    ClientSourceFile file;
    ClientSourceBuffer buffer;
    ClientSource *src = &dummy;
    client_source_dummy_init(&dummy);
    if (a.in && (strcmp(a.in, "-") == 0 || a.in_is_stream)) {
        client_source_buffer_init(&buffer, request.data, static_cast<int>(request.size));
        src = &buffer.base;
    } else if (a.in) {
        client_source_file_init(&file, a.in);
        src = &file.base;
    }
    // Under -v the library's own lines share the terminal: no bar among them.
    Progress progress(a.progress && !a.verbose && messages_on_terminal());
    CountingSource counted_src;
    counting_source_init(&counted_src, src, &progress);
    ReplyOutput output(a.target, &c->outsize);
    if (output.sink() == nullptr) {
        outcome.status = kExitFailed;
        (void)snprintf(outcome.reason, sizeof(outcome.reason), "cannot write %s", a.out);
        return outcome.status;
    }
    CountingSink counted_snk;
    counting_sink_init(&counted_snk, output.sink(), &progress, &c->outsize);
    char step[32];
    (void)snprintf(step, sizeof(step), "request 0x%04x", a.opcode);
    bool done = true;
    for (uint32_t i = 0; i < a.count && done; i++) {
        const double start = monotonic_seconds();
        const int n = yak_client_request(c, a.opcode, &counted_src.base, &counted_snk.base);
        progress.end();
        done = n >= 0;
        if (done) {
            outcome.timings->add(monotonic_seconds() - start);
            outcome.request_size = c->insize;
            outcome.reply_size = static_cast<uint64_t>(n);
        } else if (output.write_failed()) {
            outcome.status = kExitFailed;
            (void)snprintf(outcome.reason, sizeof(outcome.reason), "writing %s: %s",
                           output_name(a.out), strerror(output.write_error()));
            say("%s failed: %s", step, outcome.reason);
        } else {
            fail(outcome, step, c, ctx);
        }
    }
    if (!output.finish(done) && done) {
        outcome.status = kExitFailed;
        (void)snprintf(outcome.reason, sizeof(outcome.reason), "cannot write %s",
                       output_name(a.out));
    }
    return outcome.status;
}

// The connect, stepped from here so that it ends within `seconds` even when
// the host never answers (the library's connect has no deadline of its
// own). False with `timed_out` set when the time ran out: the connect is
// abandoned, nothing more sent. `reached` tells whether the direct
// transport's TCP connect was through by then (the association's waits are
// for input): before that, another address of the peer is worth a try.
bool connect_within(YakClient *c, double seconds, bool &timed_out, bool &reached)
{
    timed_out = false;
    reached = false;
    const double deadline = monotonic_seconds() + seconds;
    int rc = yak_client_connect_start(c);
    while (rc == YAKV2_PENDING) {
        pollfd pfd;
        const int wait_ms = yak_client_pollfd(c, &pfd);
        if (pfd.events & POLLIN)
            reached = true;
        const double left_ms = (deadline - monotonic_seconds()) * 1000;
        if (left_ms <= 0) {
            timed_out = true;
            yak_client_disconnect(c);
            return false;
        }
        const int ms = wait_ms >= 0 && wait_ms < left_ms ? wait_ms : static_cast<int>(left_ms) + 1;
        const int ready = poll(&pfd, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        rc = yak_client_step(c, ready > 0 ? pfd.revents : static_cast<short>(0));
    }
    return rc >= 0;
}

FailureContext context_of(const Args &a, const YakClient *c)
{
    FailureContext ctx;
    ctx.in = a.in == nullptr ? nullptr : strcmp(a.in, "-") == 0 ? "standard input" : a.in;
    ctx.out = output_name(a.out);
    ctx.timeout = static_cast<double>(c->timeout);
    if (a.timeout >= 0)
        ctx.timeout = ceil(a.timeout); // what the library waits
    ctx.ssh = a.ssh;
    ctx.host = a.host;
    ctx.port = a.port;
    return ctx;
}

// A client for `host` as the options say; null after a message.
YakClient *new_client(const Args &a, const char *host, const char *password, Outcome &outcome)
{
    clear_first_error();
    YakClient *c = yak_client_new(host, a.port, a.ssh, a.use_password, a.user, password);
    if (c == nullptr) {
        const Failure f = explain_creation(first_error());
        outcome.status = report("creating the client", f);
        (void)snprintf(outcome.reason, sizeof(outcome.reason), "%s",
                       f.reason[0] ? f.reason : "failed");
        return nullptr;
    }
    c->version = a.version;
    c->business_type = a.type;
    // The library counts whole seconds: a fraction waits the next one.
    if (a.timeout >= 0 && yak_client_set_timeout(c, static_cast<int>(ceil(a.timeout))) < 0) {
        fail(outcome, "setting the time-out", c, FailureContext());
        yak_client_free(c);
        return nullptr;
    }
    return c;
}

// One try of one address: connected, or why not.
struct Attempt {
    bool connected = false;
    bool reached = false; // the peer took the connection: no other address is tried
    Failure failure;
};

Attempt try_connect(const Args &a, YakClient *c, const FailureContext &ctx)
{
    Attempt t;
    // Bounded by -t as given (fractions too), else by the library's time-out.
    const double limit = a.timeout >= 0 ? a.timeout : static_cast<double>(c->timeout);
    bool timed_out = false;
    t.connected = connect_within(c, limit, timed_out, t.reached);
    if (t.connected)
        return t;
    if (timed_out) {
        t.failure.status = kExitTimeout;
        (void)snprintf(t.failure.reason, sizeof(t.failure.reason), "no reply within %g s", limit);
        return t;
    }
    t.failure = explain(*yak_client_last_error(c), ctx);
    // A transport that did open (the association failed after it) is
    // closed; one that did not has nothing to disassociate.
    t.reached = c->sock >= 0 || c->channel != nullptr;
    if (t.reached)
        yak_client_disconnect(c);
    return t;
}

// Connects to the peer: through SSH as libssh finds the server, directly
// to each address of its name in turn until one takes the connection (as
// ssh and curl do). Null when none did, after one line naming what failed:
// the step and why for one address, each address and why for more.
YakClient *connect_any(const Args &a, const Addresses &peers, const char *password,
                       FailureContext &ctx, Outcome &outcome)
{
    const size_t count = a.ssh ? 1 : peers.count;
    Attempt last;
    size_t tried = 0;
    bool all_timed_out = true;
    size_t used = 0;
    for (size_t i = 0; i < count && !last.reached; i++) {
        YakClient *c = new_client(a, a.ssh ? a.host : peers.each[i].numeric, password, outcome);
        if (c == nullptr)
            return nullptr;
        ctx = context_of(a, c);
        last = try_connect(a, c, ctx);
        if (last.connected)
            return c;
        yak_client_free(c);
        tried++;
        all_timed_out = all_timed_out && last.failure.status == kExitTimeout;
        if (used < sizeof(outcome.reason) && !a.ssh)
            used += static_cast<size_t>(snprintf(
                outcome.reason + used, sizeof(outcome.reason) - used, "%s%s: %s", used ? "; " : "",
                peers.each[i].listed, last.failure.reason[0] ? last.failure.reason : "failed"));
    }
    char step[sizeof(Address::shown) + 32];
    if (a.ssh)
        (void)snprintf(step, sizeof(step), "SSH connection to %s:%s", a.host, a.port);
    else
        (void)snprintf(step, sizeof(step), "connection to %s",
                       tried == 1 ? peers.first().shown : peers.shown);
    if (tried == 1) {
        outcome.status = report(step, last.failure);
        (void)snprintf(outcome.reason, sizeof(outcome.reason), "%s",
                       last.failure.reason[0] ? last.failure.reason : "failed");
        return nullptr;
    }
    outcome.status = last.reached    ? last.failure.status
                     : all_timed_out ? kExitTimeout
                                     : kExitConnect;
    say("%s failed: %s", step, outcome.reason);
    return nullptr;
}

void converse(const Args &a, YakClient *c, const Bytes &request, const FailureContext &ctx,
              Outcome &outcome)
{
    if (a.token) {
        if (!a.json) {
            print_hex(stdout, c->token, sizeof(c->token));
            putchar('\n');
        }
    } else {
        run_requests(a, c, request, ctx, outcome);
    }
    if (fflush(stdout) != 0 && outcome.status == kExitOk) {
        outcome.status = kExitFailed;
        (void)snprintf(outcome.reason, sizeof(outcome.reason), "writing standard output: %s",
                       strerror(errno));
        say("cannot write to standard output");
    }
    if (yak_client_disconnect(c) < 0 && outcome.status == kExitOk)
        fail(outcome, "disconnection", c, ctx);
}

void print_stats(const Args &a, const Outcome &o)
{
    const Timings &t = *o.timings;
    char out[32], in[32], rate[32], connect[32], least[32], median[32], most[32];
    format_size(out, sizeof(out), static_cast<double>(o.request_size));
    format_size(in, sizeof(in), static_cast<double>(o.reply_size));
    const double mid = t.median();
    // Bytes both ways over the median time: 1000 out and 3000 in with a median of 2 s give 2000 a
    // second. Without a positive median the rate is 0, which avoids a division by zero.
    format_size(rate, sizeof(rate),
                mid > 0 ? static_cast<double>(o.request_size + o.reply_size) / mid : 0);
    format_duration(connect, sizeof(connect), o.connect_time);
    format_duration(least, sizeof(least), t.min());
    format_duration(median, sizeof(median), mid);
    format_duration(most, sizeof(most), t.max());
    // When no request succeeded, none of these branches applies and no line is printed.
    if (a.token)
        say("connect %s", connect);
    else if (t.count() == 1)
        say("request 0x%04x: %s out, %s in, %s, %s/s; connect %s", a.opcode, out, in, median, rate,
            connect);
    else if (t.count() > 1)
        say("%zu requests 0x%04x: %s out, %s in each; min %s, median %s, max %s; %s/s at the "
            "median; connect %s",
            t.count(), a.opcode, out, in, least, median, most, rate, connect);
}

// `c` the connected client, or null when the run did not get that far.
void print_json(FILE *f, const Args &a, const YakClient *c, const Outcome &o)
{
    const Timings &t = *o.timings;
    const double median = t.median();
    (void)fprintf(f, "{\"command\":\"%s\"", a.token ? "token" : "request");
    if (a.token && c != nullptr && o.status == kExitOk) {
        (void)fprintf(f, ",\"token\":\"");
        print_hex(f, c->token, sizeof(c->token));
        (void)fprintf(f, "\"");
    }
    if (!a.token)
        (void)fprintf(f,
                      ",\"opcode\":%u,\"request_size\":%llu,\"reply_size\":%llu,\"count\":%zu,"
                      "\"time\":%.6f,\"time_min\":%.6f,\"time_max\":%.6f,\"rate\":%.0f",
                      a.opcode, static_cast<unsigned long long>(o.request_size),
                      static_cast<unsigned long long>(o.reply_size), t.count(), median, t.min(),
                      t.max(),
                      median > 0 ? static_cast<double>(o.request_size + o.reply_size) / median : 0);
    (void)fprintf(f, ",\"connect_time\":%.6f,\"status\":%d,\"reason\":", o.connect_time, o.status);
    print_json_string(f, o.reason);
    (void)fprintf(f, "}\n");
}

// Readies the object --json is to print should --max-time run out from
// now on, with what the run has done so far.
void arm_max_time_json(const Args &a, Outcome o)
{
    if (!a.json || a.max_time <= 0)
        return;
    o.status = kExitTimeout;
    (void)snprintf(o.reason, sizeof(o.reason), "%s", max_time_reason());
    set_limit_output_printed([&](FILE *f) { print_json(f, a, nullptr, o); });
}

Timings timings;

} // namespace

int main(int argc, char **argv)
{
    const unsigned closed = open_standard_descriptors();
    messages.prog = "yak";
    messages.build = library_build();
    // A closed standard output is a failed write (exit 1), not a kill.
    (void)signal(SIGPIPE, SIG_IGN);
    const Args a = parse(argc, argv);
    // From here on: reading a FIFO may wait for its writer, and a name may
    // take long to resolve.
    handle_interruptions(a.max_time);
    if ((closed & kStdoutClosed) && (a.out == nullptr || strcmp(a.out, "-") == 0)) {
        say("standard output is closed: nowhere to put the %s", a.token ? "token" : "reply");
        return kExitFailed;
    }
    Outcome outcome;
    outcome.timings = &timings;
    arm_max_time_json(a, outcome);
    Addresses peers;
    const char *why = nullptr;
    const bool resolved = a.ssh || resolve(a.host, a.port, AF_UNSPEC, peers, why);
    YakClient *c = nullptr;
    if (!resolved) {
        outcome.status = kExitConnect;
        (void)snprintf(outcome.reason, sizeof(outcome.reason), "cannot resolve %s: %s", a.host,
                       why);
        say("%s", outcome.reason);
    } else {
        Bytes request;
        if (a.in && (strcmp(a.in, "-") == 0 || a.in_is_stream))
            read_request(a, request);
        start_logging(a, "yak");
        char *password = a.ssh && a.use_password ? take_password() : nullptr;
        FailureContext ctx;
        const double start = monotonic_seconds();
        c = connect_any(a, peers, password, ctx, outcome);
        wipe_free(password); // the client keeps its own copy
        if (c != nullptr) {
            outcome.connect_time = monotonic_seconds() - start;
            arm_max_time_json(a, outcome);
            converse(a, c, request, ctx, outcome);
        }
        if (a.stats)
            print_stats(a, outcome);
    }
    if (a.json) {
        print_json(stdout, a, c, outcome);
        if (fflush(stdout) != 0 && outcome.status == kExitOk)
            outcome.status = kExitFailed;
    }
    if (c != nullptr)
        yak_client_free(c);
    if (resolved)
        stop_logging();
    return outcome.status;
}
