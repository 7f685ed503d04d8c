// SPDX-License-Identifier: MIT
#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace yakv2_tools
{

// Turns command-line text into checked values and moves raw bytes between descriptors and a
// growing buffer. Some parsers return false and leave the message to their caller; the option
// parsers end the process through usage_error, which takes the program's name and stream from the
// shared messages record. That record is read afresh for each message, so it has to be filled in
// before the first one. Bytes meant for a terminal can be judged by looks_like_text or rendered by
// hex_dump, which sends its lines out through write_all.
Messages messages;

namespace
{

// The 0 in the attribute means the arguments come in a va_list and cannot be checked here, only
// the format itself. The flush gets the line out before anything writes straight to the same
// descriptor.
__attribute__((format(printf, 1, 0))) void vsay(const char *format, va_list ap)
{
    (void)fprintf(messages.out, "%s: ", messages.prog);
    (void)vfprintf(messages.out, format, ap);
    (void)fputc('\n', messages.out);
    (void)fflush(messages.out);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// U+202A to U+202E and U+2066 to U+2069, the embeddings, overrides and
// isolates, in their UTF-8 form (a valid three-byte sequence of n bytes).
bool is_bidi_control(const uint8_t *p, size_t n)
{
    return n == 3 && p[0] == 0xe2 &&
           ((p[1] == 0x80 && p[2] >= 0xaa && p[2] <= 0xae) ||
            (p[1] == 0x81 && p[2] >= 0xa6 && p[2] <= 0xa9));
}

} // namespace

unsigned open_standard_descriptors()
{
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: this one, as those below it are open.
        const int null = open("/dev/null", O_RDWR);
        if (null != fd)
            _exit(kExitFailed); // nowhere to say so, and nothing opened yet
        // With only descriptor 1 closed the result is 1u << 1, that is 2, the same as
        // kStdoutClosed.
        closed |= 1u << fd;
    }
    return closed;
}

void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsay(format, ap);
    va_end(ap);
}

void usage_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    (void)fprintf(messages.out, "%s: ", messages.prog);
    (void)vfprintf(messages.out, format, ap);
    va_end(ap);
    (void)fprintf(messages.out, "; try '%s --help'\n", messages.prog);
    (void)fflush(messages.out);
    exit(kExitUsage);
}

void help_version_or_usage(int option, char **argv, const char *help)
{
    if (option == 'h') {
        (void)fputs(help, stdout);
        exit(kExitOk);
    }
    if (option == 'V') {
        if (messages.build)
            printf("%s %s (libyakv2, %s)\n", messages.prog, YAKV2_TOOLS_VERSION, messages.build);
        else
            printf("%s %s (libyakv2)\n", messages.prog, YAKV2_TOOLS_VERSION);
        exit(kExitOk);
    }
    // A long option is named by its word, a short one by its letter.
    const char *word = optind > 0 ? argv[optind - 1] : "";
    const bool is_long = strncmp(word, "--", 2) == 0;
    char letter[3] = {'-', static_cast<char>(optopt), '\0'};
    // For an unknown long option optopt is 0 and the whole word is shown. For a short one it holds
    // the letter, so the x in "-vx" is reported as '-x' and not as the cluster.
    const char *name = is_long || optopt == 0 ? word : letter;
    if (option == ':')
        usage_error("option '%s' needs a value", name);
    usage_error("unknown option '%s'", name);
}

bool parse_number(const char *text, uint32_t max, uint32_t &out)
{
    // strtoull takes a sign and wraps a negative number round to a huge one, so signs are refused
    // before it sees them.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ')
        return false;
    // The base is chosen here because strtoull's own choice (base 0) would read "010" as octal 8;
    // here it is 10.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex && text[2] == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, hex ? 16 : 10);
    // errno catches what unsigned long long cannot hold and *end a tail as in "12k". As max is a
    // uint32_t, the cast below loses no bits. On failure out keeps its old value.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

uint16_t port_option(const char *text)
{
    uint32_t port = 0;
    // The digits test is needed because parse_number would also take "0x50". usage_error does not
    // return, so below this port is from 1 to 65535.
    if (text == nullptr || strspn(text, "0123456789") != strlen(text) ||
        !parse_number(text, 65535, port) || port == 0)
        usage_error("bad port '%s' (decimal, 1 to 65535)", text ? text : "");
    return static_cast<uint16_t>(port);
}

FaultOption fault_option(const char *text, uint32_t max)
{
    FaultOption f = {};
    const char *eq = strchr(text, '=');
    const size_t len = eq ? static_cast<size_t>(eq - text) : strlen(text);
    // The name has to leave room for its '\0', so 31 characters is the longest. unknown_fault does
    // not return, which keeps the memcpy within f.name.
    if (len >= sizeof(f.name))
        unknown_fault(text);
    memcpy(f.name, text, len);
    f.name[len] = '\0';
    f.has_value = eq != nullptr;
    // "drop=3" gives the name "drop" and the value 3; "drop=" is bad usage, as parse_number
    // refuses empty text, while plain "drop" leaves has_value false.
    if (f.has_value && !parse_number(eq + 1, max, f.value))
        usage_error("bad fault value in '%s'", text);
    return f;
}

void unknown_fault(const char *text)
{
    usage_error("unknown fault '%s' (--help lists them)", text);
}

bool parse_seconds(const char *text, double &out)
{
    // Asking for a leading digit shuts out signs, blanks, "inf" and "nan", which strtod would
    // accept; ".5" has to be written "0.5".
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v >= 0) || v > 86400.0 * 365)
        return false;
    out = v;
    return true;
}

Bytes::~Bytes()
{
    free(data);
}

void Bytes::append(const void *bytes, size_t len)
{
    if (len == 0)
        return;
    // Written as a subtraction because size + len could overflow; size never exceeds capacity, so
    // this cannot wrap.
    if (capacity - size < len) {
        // Doubling from 4096: 10000 bytes added to an empty buffer go through 8192 to 16384. The
        // realloc may move the data, so `bytes` must not point into this buffer, and pointers
        // taken from data earlier go stale.
        size_t want = capacity ? capacity : 4096;
        while (want - size < len)
            want *= 2;
        auto *grown = static_cast<uint8_t *>(realloc(data, want));
        if (grown == nullptr) {
            say("out of memory");
            exit(kExitFailed);
        }
        data = grown;
        capacity = want;
    }
    memcpy(data + size, bytes, len);
    size += len;
}

bool parse_hex(const char *text, Bytes &out)
{
    out.clear();
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ' || *p == ':') {
            p++;
            continue;
        }
        const int hi = hex_value(p[0]);
        // p[1] is read only after a valid first digit, so the scan cannot pass the end: after an
        // odd last digit p[1] is the '\0', which is no hex digit. "de:ad" gives two bytes, "d:ea"
        // fails. Bytes read before a failure stay in out.
        const int lo = hi < 0 ? -1 : hex_value(p[1]);
        if (lo < 0)
            return false;
        const uint8_t byte = static_cast<uint8_t>(hi << 4 | lo);
        out.append(&byte, 1);
        p += 2;
    }
    return true;
}

void print_hex(FILE *out, const uint8_t *data, size_t len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        (void)fputc(kHex[data[i] >> 4], out);
        (void)fputc(kHex[data[i] & 0xf], out);
    }
}

bool read_all(int fd, Bytes &out, size_t max)
{
    out.clear();
    uint8_t buf[65536];
    while (out.size <= max) {
        // Asks for one byte beyond max, to tell input of exactly max bytes from longer input: with
        // max 10, a size of 11 means too long. The default max is SIZE_MAX - 1 so that max + 1
        // does not wrap to 0.
        const size_t want = max + 1 - out.size;
        const ssize_t n = read(fd, buf, want < sizeof(buf) ? want : sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
    // Too much input is also true, so the caller has to compare out.size with max.
    return true;
}

bool write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Waits without a time limit until the descriptor takes more; a poll cut short by a signal
        // just leads to another write.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out = {fd, POLLOUT, 0};
            if (poll(&out, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

size_t utf8_length(const uint8_t *p, size_t left)
{
    size_t n;
    if (p[0] >= 0xc2 && p[0] <= 0xdf)
        n = 2;
    else if (p[0] >= 0xe0 && p[0] <= 0xef)
        n = 3;
    else if (p[0] >= 0xf0 && p[0] <= 0xf4)
        n = 4;
    else
        return 0;
    // Checked before p[1] is read, as the sequence may be cut off by the end of the buffer.
    if (n > left)
        return 0;
    // The second byte's range rules out overlong forms (which could spell a
    // C1 control in three bytes), the surrogates and code points past
    // U+10FFFF, any of which a lenient reader might still decode.
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    if (p[0] == 0xe0)
        low = 0xa0;
    else if (p[0] == 0xed)
        high = 0x9f;
    else if (p[0] == 0xf0)
        low = 0x90;
    else if (p[0] == 0xf4)
        high = 0x8f;
    // For example ed a0 80 would be the surrogate U+D800; after 0xed the second byte may be at
    // most 0x9f, so it is refused.
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return n;
}

bool looks_like_text(const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len;) {
        const uint8_t c = data[i];
        if (c >= 0x80) {
            const size_t n = utf8_length(data + i, len - i);
            // U+0080 to U+009F are the C1 controls, which some terminals obey.
            const bool c1 = n == 2 && c == 0xc2 && data[i + 1] < 0xa0;
            if (n == 0 || c1 || is_bidi_control(data + i, n))
                return false;
            i += n;
            continue;
        }
        // A CR as the very last byte fails too, since its LF is not seen; data cut between the two
        // is therefore not taken for text.
        if (c == '\r' && (i + 1 == len || data[i + 1] != '\n'))
            return false;
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f)
            return false;
        i++;
    }
    return true;
}

bool hex_dump(int fd, const uint8_t *data, size_t len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // "00000000: " + 8 groups of "xxxx " (the last group's space doubles as
    // the separator) + " " + up to 16 characters + LF; 64 lines a write.
    constexpr size_t kLine = 10 + 40 + 1 + 16 + 1;
    char out[64 * kLine + 1];
    size_t n = 0;
    for (size_t at = 0; at < len; at += 16) {
        n += static_cast<size_t>(snprintf(out + n, sizeof(out) - n, "%08zx: ", at));
        for (size_t i = 0; i < 16; i++) {
            if (at + i < len) {
                out[n++] = kHex[data[at + i] >> 4];
                out[n++] = kHex[data[at + i] & 0xf];
            } else {
                // Blanks stand in for missing bytes so that the text column of a short last line
                // stays aligned.
                out[n++] = ' ';
                out[n++] = ' ';
            }
            if (i % 2 == 1)
                out[n++] = ' ';
        }
        out[n++] = ' ';
        for (size_t i = 0; i < 16 && at + i < len; i++) {
            const uint8_t c = data[at + i];
            out[n++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        out[n++] = '\n';
        if (sizeof(out) - n <= kLine || at + 16 >= len) {
            if (!write_all(fd, out, n))
                return false;
            n = 0;
        }
    }
    return true;
}

} // namespace yakv2_tools
