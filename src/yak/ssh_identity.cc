// SPDX-License-Identifier: MIT
#include "ssh_identity.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fd_io.h"
#include "ssh_file.h"
#include "text.h"
#include "error_record.h"
#include "trace.h"

namespace yakv2
{
namespace
{

// An RSA key of 16384 bits takes some 12 KiB in the OpenSSH format.
constexpr size_t kIdentityMax = 16384;

// Asked for a pass phrase: there is no one to answer, and a prompt on the
// terminal would hold the connect past its time-out. Without this callback
// OpenSSL would prompt for a PEM key itself.
int refuse_pass_phrase(const char *, char *, size_t, int, int, void *)
{
    return -1;
}

// Reads the whole file into `buf` as a string; false with `why` set when it
// cannot, or when it holds more than the buffer.
bool read_whole(int fd, char (&buf)[kIdentityMax + 1], const char **why)
{
    size_t used = 0;
    for (;;) {
        const ssize_t n = read_retry(fd, buf + used, sizeof(buf) - used);
        if (n < 0) {
            *why = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used == sizeof(buf)) {
            *why = "File is too large for a key";
            return false;
        }
    }
    buf[used] = '\0';
    return true;
}

// The authentication step's line, naming the file and what is wrong with it.
void log_refusal(const char *path, const char *why)
{
    char reason[kTextMax];
    (void)snprintf(reason, sizeof(reason), "%s: %s", path, why); // a long path is cut
    note_failure(YAKV2_ERR_AUTH, YAKV2_ERR_PUBLIC_KEY);
    log_error("Error: ssh_userauth_publickey_auto: %s", reason);
}

} // namespace

ssh_key load_identity(const char *path)
{
    const char *why = nullptr;
    const int fd = open_regular_at_once(path, &why);
    if (fd < 0) {
        log_refusal(path, why);
        return nullptr;
    }
    char text[kIdentityMax + 1];
    const bool whole = read_whole(fd, text, &why);
    close(fd);
    ssh_key key = nullptr;
    if (whole &&
        ssh_pki_import_privkey_base64(text, nullptr, refuse_pass_phrase, nullptr, &key) != SSH_OK) {
        key = nullptr;
        why = "Not a private key without a pass phrase";
    }
    explicit_bzero(text, sizeof(text));
    if (!key)
        log_refusal(path, why);
    return key;
}

} // namespace yakv2
