// yak: one YAK conversation per call, from the shell.
//
//   yak [OPTIONS] token
//   yak [OPTIONS] request OPCODE [-i FILE|-] [-o FILE|-]
//
// Exit status: 0 success, 1 the exchange failed, 2 bad usage (nothing sent).
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <yakv2/log.h>
#include <yakv2/yak/client.h>

#include "cli.h"
#include "client_args.h"
#include "progress.h"
#include "stdio_endpoints.h"

using namespace yakv2_tools;

namespace
{

const char kHelp[] =
    "usage: yak [OPTIONS] token\n"
    "       yak [OPTIONS] request OPCODE [-i FILE|-] [-o FILE|-]\n"
    "  -H, --host ADDR          peer (default 127.0.0.1)\n"
    "  -p, --port PORT          default 20002, or 22 with --ssh\n"
    "      --ssh key|password   the SSH transport: public key, or password (--user, else\n"
    "                           YAKV2_SSH_USER; password from YAKV2_SSH_PASSWORD)\n"
    "  -u, --user NAME\n"
    "  -P, --protocol 1.0|1.1   default 1.1 (token needs 1.1)\n"
    "  -t, --timeout SECONDS    per-wait time-out (default: the library's, 20)\n"
    "      --type N             business type (default 0)\n"
    "  -i, --in FILE|-          request payload (default: none); - is standard input\n"
    "  -o, --out FILE|-         reply payload (default: standard output)\n"
    "      --log FILE           where the library's standard-error lines go (default: discarded)\n"
    "  -v, --verbose            leave the library's standard-error lines on the terminal\n"
    "  -q, --quiet              also keep the library's info lines out of syslog\n"
    "      --no-progress        never draw the progress bar\n"
    "  -h, --help, -V, --version\n"
    "OPCODE is decimal or 0x-hex, 0 to 65535. Exit status: 0 success, 1 the exchange\n"
    "failed, 2 bad usage.\n";

enum LongOnly { kSsh = 256, kType, kNoProgress };

const option kOptions[] = {
    YAKV2_CLIENT_OPTIONS,
    {"ssh", required_argument, nullptr, kSsh},
    {"user", required_argument, nullptr, 'u'},
    {"protocol", required_argument, nullptr, 'P'},
    {"type", required_argument, nullptr, kType},
    {"in", required_argument, nullptr, 'i'},
    {"out", required_argument, nullptr, 'o'},
    {"no-progress", no_argument, nullptr, kNoProgress},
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
    char *copy = strdup(value);
    explicit_bzero(value, strlen(value));
    unsetenv("YAKV2_SSH_PASSWORD");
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
    explicit_bzero(secret, strlen(secret));
    free(secret);
}

// YAKv1.0 carries a request in one packet.
void check_payload_size(const Args &a, uint64_t size, const char *what)
{
    if (a.version == YAK_VERSION_1_0 && size > YAK_MAX_PAYLOAD)
        usage_error("%s holds more than %d bytes, the most a YAKv1.0 request carries", what,
                    YAK_MAX_PAYLOAD);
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
    // The direct transport takes a numeric address only; SSH resolves names.
    in_addr addr;
    if (!a.ssh && a.host && inet_pton(AF_INET, a.host, &addr) != 1)
        usage_error("not a numeric IPv4 address: '%s'", a.host);
    if (a.in && strcmp(a.in, "-") != 0)
        check_payload_size(a, check_input_file(a.in), a.in);
    if (a.out)
        check_output_file(a.out);
    return a;
}

int converse(const Args &a, YakClient *c, const Bytes &request)
{
    char step[96];
    const char *host = a.host ? a.host : "127.0.0.1";
    const char *port = a.port ? a.port : (a.ssh ? "22" : "20002");
    snprintf(step, sizeof(step), "%s to %s:%s", a.ssh ? "SSH connection" : "connection", host,
             port);
    if (yak_client_connect(c) < 0) {
        report_failure(a, step);
        yak_client_disconnect(c);
        return kExitFailed;
    }
    int rc = kExitOk;
    if (a.token) {
        print_hex(stdout, c->token, sizeof(c->token));
        putchar('\n');
    } else {
        ClientSource dummy;
        ClientSourceFile file;
        ClientSourceBuffer buffer;
        ClientSource *src = &dummy;
        client_source_dummy_init(&dummy);
        if (a.in && strcmp(a.in, "-") == 0) {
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
        ReplyOutput output(a.out, &c->outsize);
        CountingSink counted_snk;
        counting_sink_init(&counted_snk, output.sink(), &progress, &c->outsize);
        const int n = yak_client_request(c, a.opcode, &counted_src.base, &counted_snk.base);
        progress.end();
        snprintf(step, sizeof(step), "request 0x%04x", a.opcode);
        if (n < 0 && output.write_failed()) {
            say("cannot write the reply to %s", output_name(a.out));
            rc = kExitFailed;
        } else if (n < 0) {
            report_failure(a, step);
            rc = kExitFailed;
        } else if (!output.finish()) {
            say("cannot write the reply to %s", output_name(a.out));
            rc = kExitFailed;
        }
    }
    if (fflush(stdout) != 0 && rc == kExitOk) {
        say("cannot write to standard output");
        rc = kExitFailed;
    }
    if (yak_client_disconnect(c) < 0 && rc == kExitOk) {
        report_failure(a, "disconnection");
        rc = kExitFailed;
    }
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned closed = open_standard_descriptors();
    messages.prog = "yak";
    // A closed standard output is a failed write (exit 1), not a kill.
    signal(SIGPIPE, SIG_IGN);
    const Args a = parse(argc, argv);
    if ((closed & kStdoutClosed) && (a.out == nullptr || strcmp(a.out, "-") == 0)) {
        say("standard output is closed: nowhere to put the %s", a.token ? "token" : "reply");
        return kExitFailed;
    }
    Bytes request;
    if (a.in && strcmp(a.in, "-") == 0) {
        // Its size and checksum go out with the first chunk; reading stops
        // one byte past the most a request may carry.
        const size_t most = a.version == YAK_VERSION_1_0 ? YAK_MAX_PAYLOAD : INT32_MAX;
        if (!read_all(STDIN_FILENO, request, most))
            usage_error("cannot read standard input: %s", strerror(errno));
        if (request.size > INT32_MAX)
            usage_error("standard input holds more than a request can carry");
        check_payload_size(a, request.size, "standard input");
    }
    start_logging(a, "yak");
    int rc = kExitFailed;
    char *password = a.ssh && a.use_password ? take_password() : nullptr;
    YakClient *c = yak_client_new(a.host, a.port, a.ssh, a.use_password, a.user, password);
    wipe_free(password); // the client keeps its own copy
    if (c == nullptr) {
        report_failure(a, "creating the client");
    } else {
        c->version = a.version;
        c->business_type = a.type;
        if (a.timeout >= 0 && yak_client_set_timeout(c, a.timeout) < 0)
            report_failure(a, "setting the time-out");
        else
            rc = converse(a, c, request);
        yak_client_free(c);
    }
    stop_logging();
    return rc;
}
