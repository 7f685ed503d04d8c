// SPDX-License-Identifier: MIT
// libssh 0.10's parser reads "@revoked" as the host list of a line it then
// ignores, and takes a negated pattern ("!host") as a match: so a revoked key
// listed plainly as well is accepted, and "!127.0.0.1,*" vouches for
// 127.0.0.1. Once libssh accepts the server, the file is read again here for
// those two cases only.
#include "ssh_known_hosts.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fd_io.h"
#include "ssh_file.h"
#include "error_record.h"
#include "trace.h"

namespace yakv2
{
namespace
{

// Far longer than any line with a key (a 16384-bit RSA key takes some
// 2.8 KB); a longer line cannot be read whole, so the file is not trusted.
constexpr size_t kLineMax = 16384;

// The known-hosts verdict in the numbering of libssh's older
// ssh_is_server_known, which the log message has always carried.
int known_hosts_code(enum ssh_known_hosts_e state)
{
    switch (state) {
    case SSH_KNOWN_HOSTS_OK:
        return SSH_SERVER_KNOWN_OK;
    case SSH_KNOWN_HOSTS_CHANGED:
        return SSH_SERVER_KNOWN_CHANGED;
    case SSH_KNOWN_HOSTS_OTHER:
        return SSH_SERVER_FOUND_OTHER;
    case SSH_KNOWN_HOSTS_UNKNOWN:
        return SSH_SERVER_NOT_KNOWN;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        return SSH_SERVER_FILE_NOT_FOUND;
    case SSH_KNOWN_HOSTS_ERROR:
        break;
    }
    return SSH_SERVER_ERROR;
}

// What a verdict other than "known" means, for its line.
const char *verdict_reason(int known)
{
    switch (known) {
    case SSH_SERVER_NOT_KNOWN:
        return "server not known";
    case SSH_SERVER_KNOWN_CHANGED:
        return "unknown key: not the one known for this server";
    case SSH_SERVER_FOUND_OTHER:
        return "unknown key: one of another type is known for this server";
    case SSH_SERVER_FILE_NOT_FOUND:
        return "no known-hosts file";
    default:
        return "the known hosts cannot be checked";
    }
}

// The step of a verdict other than "known", for the caller's record.
int verdict_detail(int known)
{
    switch (known) {
    case SSH_SERVER_NOT_KNOWN:
        return YAKV2_ERR_HOST_UNKNOWN;
    case SSH_SERVER_KNOWN_CHANGED:
        return YAKV2_ERR_HOST_CHANGED;
    case SSH_SERVER_FOUND_OTHER:
        return YAKV2_ERR_HOST_KEY_TYPE;
    case SSH_SERVER_FILE_NOT_FOUND:
        return YAKV2_ERR_HOST_NO_FILE;
    default:
        return YAKV2_ERR_HOST_CHECK;
    }
}

// `name` against one glob pattern of "*" and "?", ignoring case, as
// host names compare.
bool glob_match(const char *pattern, const char *pattern_end, const char *name)
{
    for (; pattern < pattern_end; ++pattern, ++name) {
        if (*pattern == '*') {
            for (const char *rest = name;; ++rest) {
                if (glob_match(pattern + 1, pattern_end, rest))
                    return true;
                if (*rest == '\0')
                    return false;
            }
        }
        if (*name == '\0')
            return false;
        if (*pattern != '?' && tolower(static_cast<unsigned char>(*pattern)) !=
                                   tolower(static_cast<unsigned char>(*name)))
            return false;
    }
    return *name == '\0';
}

enum class HostMatch { none, listed, excluded };

// A comma-separated host list: a negated pattern that matches excludes the
// host whatever else the list says.
HostMatch match_hosts(const char *list, const char *host)
{
    HostMatch result = HostMatch::none;
    while (*list) {
        const char *end = strchr(list, ',');
        if (!end)
            end = list + strlen(list);
        const bool negated = *list == '!';
        if (glob_match(list + (negated ? 1 : 0), end, host)) {
            if (negated)
                return HostMatch::excluded;
            result = HostMatch::listed;
        }
        list = *end ? end + 1 : end;
    }
    return result;
}

// Splits off the next field of a line in place; null when there is none.
char *next_field(char **at)
{
    char *p = *at;
    // A carriage return ends a line written with CRLF.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (blank(*p))
        ++p;
    if (*p == '\0')
        return nullptr;
    char *start = p;
    while (*p && !blank(*p))
        ++p;
    if (*p)
        *p++ = '\0';
    *at = p;
    return start;
}

bool same_key(const char *type, const char *base64, ssh_key server_key)
{
    const enum ssh_keytypes_e kind = ssh_key_type_from_name(type);
    if (kind == SSH_KEYTYPE_UNKNOWN)
        return false;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64, kind, &key) != SSH_OK)
        return false;
    const bool same = ssh_key_cmp(key, server_key, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(key);
    return same;
}

struct Scan {
    const char *host; // as the file names it: "host", or "[host]:port" off port 22
    ssh_key key;
    bool revoked = false;  // under @revoked
    bool listed = false;   // on a line that names the host
    bool excluded = false; // on a line that excludes the host
};

void scan_line(Scan &scan, char *line)
{
    char *at = line;
    char *first = next_field(&at);
    if (!first || *first == '#')
        return;
    const bool marked = *first == '@';
    char *hosts = marked ? next_field(&at) : first;
    char *type = next_field(&at);
    char *base64 = next_field(&at);
    if (!hosts || !type || !base64 || !same_key(type, base64, scan.key))
        return;
    if (marked) {
        // Revoked whatever host the line names; a certificate authority
        // vouches for no plain key.
        if (strcmp(first, "@revoked") == 0)
            scan.revoked = true;
        return;
    }
    // A hashed name ("|1|salt|hash") holds no patterns and is left to libssh.
    if (*hosts == '|')
        return;
    switch (match_hosts(hosts, scan.host)) {
    case HostMatch::listed:
        scan.listed = true;
        break;
    case HostMatch::excluded:
        scan.excluded = true;
        break;
    case HostMatch::none:
        break;
    }
}

// Reads the file a line at a time; false when it cannot be read whole.
bool scan_file(Scan &scan, int fd)
{
    char buf[kLineMax + 1];
    size_t held = 0;
    for (;;) {
        const ssize_t n = read_retry(fd, buf + held, kLineMax - held);
        if (n < 0)
            return false;
        held += static_cast<size_t>(n);
        buf[held] = '\0';
        char *start = buf;
        for (char *nl; (nl = static_cast<char *>(
                            memchr(start, '\n', held - static_cast<size_t>(start - buf))));
             start = nl + 1) {
            *nl = '\0';
            scan_line(scan, start);
        }
        held -= static_cast<size_t>(start - buf);
        memmove(buf, start, held);
        if (n == 0) {
            buf[held] = '\0';
            scan_line(scan, buf);
            return true;
        }
        if (held == kLineMax)
            return false;
    }
}

// The name the file lists this server under, as libssh forms it.
bool file_host(ssh_session session, char (&out)[512])
{
    char *host = nullptr;
    unsigned int port = 22;
    if (ssh_options_get(session, SSH_OPTIONS_HOST, &host) != SSH_OK || !host)
        return false;
    const bool ok = ssh_options_get_port(session, &port) == SSH_OK;
    const int n = port == 22 ? snprintf(out, sizeof(out), "%s", host)
                             : snprintf(out, sizeof(out), "[%s]:%u", host, port);
    ssh_string_free_char(host);
    return ok && n > 0 && static_cast<size_t>(n) < sizeof(out);
}

// What libssh's verdict of "known" leaves out: SSH_SERVER_KNOWN_OK when it
// stands, SSH_SERVER_NOT_KNOWN otherwise.
int second_look(ssh_session session, int fd)
{
    char host[512];
    ssh_key key = nullptr;
    if (!file_host(session, host) || ssh_get_server_publickey(session, &key) != SSH_OK)
        return SSH_SERVER_NOT_KNOWN;
    Scan scan{host, key};
    const bool whole = scan_file(scan, fd);
    ssh_key_free(key);
    // An excluding line may be the one libssh took; another must vouch.
    if (!whole || scan.revoked || (scan.excluded && !scan.listed))
        return SSH_SERVER_NOT_KNOWN;
    return SSH_SERVER_KNOWN_OK;
}

} // namespace

int known_hosts_file_usable(const char *path)
{
    const char *why = nullptr;
    const int fd = open_regular_at_once(path, &why);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    // Missing or unreadable, libssh reads it as empty; the verdict says so.
    if (why != kNotRegular)
        return 0;
    note_failure(YAKV2_ERR_AUTH, YAKV2_ERR_HOST_NO_FILE);
    log_error("Error: %s: %s", path, why);
    log_error("Error: ssh_is_server_known: %d (%s)", SSH_SERVER_FILE_NOT_FOUND,
              verdict_reason(SSH_SERVER_FILE_NOT_FOUND));
    return -1;
}

// Opened with the effective IDs, with which libssh reads it: a set-user-ID
// program's caller may not read it himself. libssh reads a missing file as
// an empty one; the older call, whose numbers the message carries, said so
// apart.
int verify_known_server(ssh_session session, const char *path)
{
    const char *why = nullptr;
    const int fd = open_regular_at_once(path, &why);
    int known = SSH_SERVER_FILE_NOT_FOUND;
    if (fd >= 0) {
        known = known_hosts_code(ssh_session_is_known_server(session));
        if (known == SSH_SERVER_KNOWN_OK)
            known = second_look(session, fd);
        close(fd);
    } else if (why == kNotRegular) {
        note_failure(YAKV2_ERR_AUTH, YAKV2_ERR_HOST_NO_FILE);
        log_error("Error: %s: %s", path, why);
    }
    if (known != SSH_SERVER_KNOWN_OK) {
        note_failure(YAKV2_ERR_AUTH, verdict_detail(known));
        log_error("Error: ssh_is_server_known: %d (%s)", known, verdict_reason(known));
        return -1;
    }
    return 0;
}

} // namespace yakv2
