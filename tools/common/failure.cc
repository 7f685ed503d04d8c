// SPDX-License-Identifier: MIT
#include "failure.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "server_key.h"

namespace yakv2_tools
{

namespace
{

// Turns the record of a failed library call into a reason, at times a hint, and an exit status.
// explain chooses by the record's kind and passes authentication and connection failures to
// helpers, which look at its detail; for an unknown server they also call fetch_server_key, so
// that the user can compare the key. Kinds without a wording of their own, or lacking what it
// needs, end in as_reason, which reshapes the library's text. report prints the resulting Failure
// and returns its status without exiting.
constexpr char kKnownHosts[] = "/etc/dropbear/known_hosts";
constexpr char kIdentity[] = "/etc/dropbear/id_rsa";

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A library line as a reason: "Error(REASON): STEP" reads "REASON (STEP)",
// "Error: TEXT" (or "Warning: TEXT") reads "TEXT".
void as_reason(char *out, size_t size, const char *text)
{
    if (starts_with(text, "Error(")) {
        const char *close = strstr(text, "): ");
        // The 6 skips "Error(" and the 3 skips "): ", so "Error(refused): connect" becomes
        // "refused (connect)". Without a "): " the line matches no prefix below either and is
        // copied whole.
        if (close != nullptr) {
            (void)snprintf(out, size, "%.*s (%s)", static_cast<int>(close - text - 6), text + 6,
                           close + 3);
            return;
        }
    }
    static const char *const kPrefixes[] = {"Error: ", "Warning: "};
    for (const char *prefix : kPrefixes)
        if (starts_with(text, prefix)) {
            (void)snprintf(out, size, "%s", text + strlen(prefix));
            return;
        }
    (void)snprintf(out, size, "%s", text);
}

// What follows the step's name in a line "Error: STEP: WHAT".
const char *after_step(const char *text, const char *step)
{
    // The 7 is the length of "Error: ". Each comparison runs only if the one before matched, which
    // keeps the offsets inside the text. With the step ssh_connect, "Error: ssh_connect: no route"
    // gives "no route"; a line of another form comes back whole. The result points into `text` and
    // lives no longer than it.
    const size_t n = strlen(step);
    return starts_with(text, "Error: ") && strncmp(text + 7, step, n) == 0 &&
                   strncmp(text + 7 + n, ": ", 2) == 0
               ? text + 7 + n + 2
               : text;
}

// ssh-keyscan names key types without their protocol prefix.
const char *keyscan_type(const char *type)
{
    // "ssh-ed25519" becomes "ed25519", and "ecdsa-sha2-nistp256" becomes "ecdsa" without its
    // curve; other names pass unchanged.
    if (starts_with(type, "ssh-"))
        return type + 4;
    if (starts_with(type, "ecdsa-"))
        return "ecdsa";
    return type;
}

void unknown_server(Failure &f, const FailureContext &ctx, bool file_missing)
{
    char type[64] = "";
    char fingerprint[128] = "";
    // A timeout that is not above 0 is replaced by 10, and a fraction is cut off by the cast.
    const bool have_key =
        fetch_server_key(ctx.host, ctx.port, ctx.timeout > 0 ? static_cast<long>(ctx.timeout) : 10,
                         type, sizeof(type), fingerprint, sizeof(fingerprint));
    char offers[256] = "";
    // When no key could be fetched, offers stays empty and either reason below simply ends without
    // it; the hint then asks for an ed25519 key.
    if (have_key)
        (void)snprintf(offers, sizeof(offers), " (it offers the %s key %s)", type, fingerprint);
    if (file_missing)
        (void)snprintf(f.reason, sizeof(f.reason),
                       "%s is missing or unreadable, so the server %s is not known%s", kKnownHosts,
                       ctx.host, offers);
    else
        (void)snprintf(f.reason, sizeof(f.reason), "the server %s is not in %s%s", ctx.host,
                       kKnownHosts, offers);
    (void)snprintf(f.hint, sizeof(f.hint),
                   "if that is the server's key, add it: ssh-keyscan -t %s -p %s %s >> %s",
                   have_key ? keyscan_type(type) : "ed25519", ctx.port, ctx.host, kKnownHosts);
}

// The server's key could not be vouched for, as the record's step says.
void server_key_failure(Failure &f, const FailureContext &ctx, int detail)
{
    // Both details lead to the same hint, as appending with >> also creates a missing file; only
    // the reason tells them apart.
    if (detail == YAKV2_ERR_HOST_UNKNOWN || detail == YAKV2_ERR_HOST_NO_FILE) {
        unknown_server(f, ctx, detail == YAKV2_ERR_HOST_NO_FILE);
    } else if (detail == YAKV2_ERR_HOST_CHANGED || detail == YAKV2_ERR_HOST_KEY_TYPE) {
        (void)snprintf(f.reason, sizeof(f.reason),
                       "the server %s offers %s key than %s lists for it: it may not be the server "
                       "you mean",
                       ctx.host, detail == YAKV2_ERR_HOST_CHANGED ? "another" : "another type of",
                       kKnownHosts);
        // The known hosts name a server on another port than 22 as [HOST]:PORT.
        char entry[300];
        // The quotes are for the user's shell, which could take the brackets for a pattern when
        // the command is pasted: port 2222 gives '[HOST]:2222', port 22 the bare host.
        if (strcmp(ctx.port, "22") == 0)
            (void)snprintf(entry, sizeof(entry), "%s", ctx.host);
        else
            (void)snprintf(entry, sizeof(entry), "'[%s]:%s'", ctx.host, ctx.port);
        (void)snprintf(f.hint, sizeof(f.hint),
                       "only if its key changed on purpose, drop the old one with ssh-keygen -f %s "
                       "-R %s and add the new one with ssh-keyscan -p %s %s >> %s",
                       kKnownHosts, entry, ctx.port, ctx.host, kKnownHosts);
    } else {
        (void)snprintf(f.reason, sizeof(f.reason), "cannot check the server's key against %s",
                       kKnownHosts);
    }
}

void auth_failure(Failure &f, const FailureContext &ctx, const Yakv2Error &e)
{
    // Set before the cases are told apart, so a server key that cannot be vouched for ends with
    // the same status as a refused password.
    f.status = kExitConnect;
    if (e.detail == YAKV2_ERR_PASSWORD) {
        (void)snprintf(f.reason, sizeof(f.reason), "the server refused the password");
        (void)snprintf(
            f.hint, sizeof(f.hint),
            "check the user (-u or YAKV2_SSH_USER) and the password in YAKV2_SSH_PASSWORD");
    } else if (e.detail == YAKV2_ERR_PUBLIC_KEY) {
        (void)snprintf(f.reason, sizeof(f.reason), "the server refused the key %s", kIdentity);
        (void)snprintf(f.hint, sizeof(f.hint),
                       "the server's authorized_keys must list %s.pub (or use --ssh password)",
                       kIdentity);
    } else {
        // Every detail other than the two above lands here, and those that server_key_failure does
        // not know get its general wording.
        server_key_failure(f, ctx, e.detail);
    }
}

void connect_failure(Failure &f, const Yakv2Error &e)
{
    f.status = kExitConnect;
    // The connection to the SSH server and the one forwarded through it fail for different
    // reasons, so only this case gets the forwarding hint. A system error is named only for the
    // TCP step; otherwise, or when sys_errno is 0, the library's text serves.
    if (e.detail == YAKV2_ERR_AT_FORWARD) {
        (void)snprintf(f.reason, sizeof(f.reason),
                       "the server refused to forward the connection to the YAK peer (%s)",
                       after_step(e.text, "ssh_channel_open_forward"));
        (void)snprintf(f.hint, sizeof(f.hint),
                       "the server must allow TCP forwarding to its own port 20002");
    } else if (e.detail == YAKV2_ERR_AT_TCP && e.sys_errno != 0) {
        (void)snprintf(f.reason, sizeof(f.reason), "%s", strerror(e.sys_errno));
    } else {
        (void)snprintf(f.reason, sizeof(f.reason), "%s", after_step(e.text, "ssh_connect"));
    }
}

} // namespace

Failure explain(const Yakv2Error &e, const FailureContext &ctx)
{
    Failure f;
    // A case that returns has worded its own reason; one that breaks leaves the wording to
    // as_reason below and keeps the default status 1.
    switch (e.kind) {
    case YAKV2_ERR_NONE:
        return f;
    case YAKV2_ERR_PEER:
        // In hex, as the library's line has it.
        f.status = kExitPeerError;
        (void)snprintf(f.reason, sizeof(f.reason), "the peer answered with %serror code 0x%02X",
                       e.detail == YAKV2_ERR_MANAGEMENT ? "management " : "",
                       static_cast<unsigned>(e.peer_code));
        return f;
    case YAKV2_ERR_TIMEOUT:
        // Only a wait for a reply that ran out counts as kExitTimeout; another timeout is told in
        // the library's words with status 1.
        if (e.detail == YAKV2_ERR_WAIT) {
            f.status = kExitTimeout;
            (void)snprintf(f.reason, sizeof(f.reason), "no reply within %g s", ctx.timeout);
            return f;
        }
        break;
    case YAKV2_ERR_AUTH:
        auth_failure(f, ctx, e);
        return f;
    case YAKV2_ERR_CONNECT:
        connect_failure(f, e);
        return f;
    case YAKV2_ERR_SOURCE:
        // Needs both a system error to name and a file to name it for; with either missing the
        // library's text is used, as for the sink below.
        if (e.sys_errno != 0 && ctx.in) {
            (void)snprintf(f.reason, sizeof(f.reason), "reading %s: %s", ctx.in,
                           strerror(e.sys_errno));
            return f;
        }
        break;
    case YAKV2_ERR_SINK:
        if (e.sys_errno != 0 && ctx.out) {
            (void)snprintf(f.reason, sizeof(f.reason), "writing %s: %s", ctx.out,
                           strerror(e.sys_errno));
            return f;
        }
        break;
    default:
        break;
    }
    as_reason(f.reason, sizeof(f.reason), e.text);
    return f;
}

Failure explain_creation(const LibraryError &e)
{
    Failure f;
    // Without a recorded line the reason stays empty, and report then prints just "STEP failed".
    if (e.set)
        as_reason(f.reason, sizeof(f.reason), e.text);
    return f;
}

int report(const char *step, const Failure &f)
{
    if (f.reason[0] != '\0')
        say("%s failed: %s", step, f.reason);
    else
        say("%s failed", step);
    // Passed through "%s" because the hint holds host and port text, in which a '%' must not be
    // read as a format.
    if (f.hint[0] != '\0')
        say("%s", f.hint);
    return f.status;
}

} // namespace yakv2_tools
