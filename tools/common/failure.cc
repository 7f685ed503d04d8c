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

// Turns the text of a library error into an exit status, a reason and, for many SSH failures, a
// hint on what to do. explain sorts the text by its wording and passes SSH errors to ssh_failure,
// which gives a server missing from the known hosts to unknown_server. report prints the outcome
// and returns the status, and report_library_failure joins the two for the error that first_error
// returns. The sorting depends on the library's exact phrases: a text that matches none of them is
// shown as it is, without its prefix.
constexpr char kKnownHosts[] = "/etc/dropbear/known_hosts";
constexpr char kIdentity[] = "/etc/dropbear/id_rsa";

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// "Error(REASON): STEP" gives REASON and STEP; false for any other form.
bool errno_form(const char *text, char *reason, size_t reason_size, const char **step)
{
    if (!starts_with(text, "Error("))
        return false;
    // The 6 below is the length of the opening Error( part. In Error(Broken pipe): send, close is
    // at offset 17, and 17 - 6 leaves the 11 characters of the reason. step points into text and
    // is valid only as long as text is.
    const char *close = strstr(text, "): ");
    if (close == nullptr)
        return false;
    (void)snprintf(reason, reason_size, "%.*s", static_cast<int>(close - text - 6), text + 6);
    *step = close + 3;
    return true;
}

// The library's text without its "Error: " (or "Warning: ") prefix.
const char *plain(const char *text)
{
    static const char *const kPrefixes[] = {"Error: ", "Warning: "};
    for (const char *prefix : kPrefixes)
        if (starts_with(text, prefix))
            return text + strlen(prefix);
    return text;
}

// ssh-keyscan names key types without their protocol prefix.
const char *keyscan_type(const char *type)
{
    // So ssh-ed25519 becomes ed25519 and ecdsa-sha2-nistp256 becomes ecdsa, the names that the -t
    // option in the hint takes.
    if (starts_with(type, "ssh-"))
        return type + 4;
    if (starts_with(type, "ecdsa-"))
        return "ecdsa";
    return type;
}

// Asks the server for its key so that the user can compare the fingerprint before adding it.
// Nothing is added here; the hint only spells out the command.
void unknown_server(Failure &f, const FailureContext &ctx, bool file_missing)
{
    char type[64] = "";
    char fingerprint[128] = "";
    // A time-out of 0 or less, which includes the client's own default of -1, becomes 10 seconds;
    // a fraction is dropped, so 2.9 becomes 2.
    const bool have_key =
        fetch_server_key(ctx.host, ctx.port, ctx.timeout > 0 ? static_cast<long>(ctx.timeout) : 10,
                         type, sizeof(type), fingerprint, sizeof(fingerprint));
    // Stays empty when no key could be fetched. The reason then ends without the offer, and the
    // hint falls back to ed25519 as the key type.
    char offers[256] = "";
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

void ssh_failure(Failure &f, const FailureContext &ctx, const char *text)
{
    // Set before the cases are told apart, so each branch below keeps the connection status and
    // adds just its own wording.
    f.status = kExitConnect;
    if (starts_with(text, "Error: ssh_is_server_known: ")) {
        // The number follows the prefix directly. 0 is a server not listed, 4 a known hosts file
        // not found, 2 a changed key and 3 a key of another type; other values get the general
        // message at the end.
        const int code = atoi(text + strlen("Error: ssh_is_server_known: "));
        // libssh's SSH_SERVER_* numbers, which the library's line carries.
        if (code == 0 || code == 4) {
            unknown_server(f, ctx, code == 4);
        } else if (code == 2 || code == 3) {
            (void)snprintf(
                f.reason, sizeof(f.reason),
                "the server %s offers %s key than %s lists for it: it may not be the server "
                "you mean",
                ctx.host, code == 2 ? "another" : "another type of", kKnownHosts);
            // The known hosts name a server on another port than 22 as [HOST]:PORT.
            char entry[300];
            // For port 2222 the entry is '[HOST]:2222', quoted because a shell would take bare
            // brackets as a pattern.
            if (strcmp(ctx.port, "22") == 0)
                (void)snprintf(entry, sizeof(entry), "%s", ctx.host);
            else
                (void)snprintf(entry, sizeof(entry), "'[%s]:%s'", ctx.host, ctx.port);
            (void)snprintf(
                f.hint, sizeof(f.hint),
                "only if its key changed on purpose, drop the old one with ssh-keygen -f %s "
                "-R %s and add the new one with ssh-keyscan -p %s %s >> %s",
                kKnownHosts, entry, ctx.port, ctx.host, kKnownHosts);
        } else {
            (void)snprintf(f.reason, sizeof(f.reason), "cannot check the server's key against %s",
                           kKnownHosts);
        }
    } else if (starts_with(text, "Error: ssh_userauth_password: ")) {
        (void)snprintf(f.reason, sizeof(f.reason), "the server refused the password");
        (void)snprintf(
            f.hint, sizeof(f.hint),
            "check the user (-u or YAKV2_SSH_USER) and the password in YAKV2_SSH_PASSWORD");
    } else if (starts_with(text, "Error: ssh_userauth_publickey_auto: ")) {
        (void)snprintf(f.reason, sizeof(f.reason), "the server refused the key %s", kIdentity);
        (void)snprintf(f.hint, sizeof(f.hint),
                       "the server's authorized_keys must list %s.pub (or use --ssh password)",
                       kIdentity);
    } else if (starts_with(text, "Error: ssh_channel_open_forward: ")) {
        (void)snprintf(f.reason, sizeof(f.reason),
                       "the server refused to forward the connection to the YAK peer (%s)",
                       text + strlen("Error: ssh_channel_open_forward: "));
        (void)snprintf(f.hint, sizeof(f.hint),
                       "the server must allow TCP forwarding to its own port 20002");
    } else if (starts_with(text, "Error: ssh_connect: ")) {
        (void)snprintf(f.reason, sizeof(f.reason), "%s", text + strlen("Error: ssh_connect: "));
    } else {
        (void)snprintf(f.reason, sizeof(f.reason), "%s", plain(text));
    }
}

} // namespace

Failure explain(const LibraryError &e, const FailureContext &ctx)
{
    Failure f;
    // Without a recorded error the Failure goes back as constructed, and report leaves out a
    // reason or hint that is empty.
    if (!e.set)
        return f;
    const char *text = e.text;
    char why[256];
    const char *step = "";
    const char *code = strstr(text, "error code ");
    // An error code alone is not enough: the text must also mention a business error code or
    // management. The reason repeats all that follows the first error code in the text, so a text
    // ending in error code 1f gives 0x1f.
    if (code != nullptr && (strstr(text, "business error code") || strstr(text, "management"))) {
        // The library prints the code in hex without its 0x.
        f.status = kExitPeerError;
        (void)snprintf(f.reason, sizeof(f.reason), "the peer answered with %serror code 0x%s",
                       strstr(text, "management") ? "management " : "",
                       code + strlen("error code "));
    } else if (strstr(text, "exceeded timeout") != nullptr) {
        // The phrase is the only sign of a time-out, and the seconds shown come from the context,
        // not from the text. %g prints 2.5 as 2.5 and 10 as 10.
        f.status = kExitTimeout;
        (void)snprintf(f.reason, sizeof(f.reason), "no reply within %g s", ctx.timeout);
    } else if (starts_with(text, "Error: ssh_")) {
        ssh_failure(f, ctx, text);
    } else if (errno_form(text, why, sizeof(why), &step)) {
        // The name of the function that recorded the error tells the two sides apart: sink for
        // output, source for input. Either counts only if the context names a file for it;
        // otherwise the step is shown in brackets.
        const bool sink = strstr(e.function, "sink") != nullptr;
        const bool source = strstr(e.function, "source") != nullptr;
        // Tested before sink and source, so a failure at this step gets the connection status
        // whichever function recorded it.
        if (strcmp(step, "usock") == 0) {
            f.status = kExitConnect;
            (void)snprintf(f.reason, sizeof(f.reason), "%s", why);
        } else if (sink && ctx.out) {
            (void)snprintf(f.reason, sizeof(f.reason), "writing %s: %s", ctx.out, why);
        } else if (source && ctx.in) {
            (void)snprintf(f.reason, sizeof(f.reason), "reading %s: %s", ctx.in, why);
        } else {
            (void)snprintf(f.reason, sizeof(f.reason), "%s (%s)", why, step);
        }
    } else {
        (void)snprintf(f.reason, sizeof(f.reason), "%s", plain(text));
    }
    return f;
}

// Prints one line for the failure and a second for the hint, if there is one. The status is
// returned and not acted on, so ending the program is left to the caller.
int report(const char *step, const Failure &f)
{
    if (f.reason[0] != '\0')
        say("%s failed: %s", step, f.reason);
    else
        say("%s failed", step);
    if (f.hint[0] != '\0')
        say("%s", f.hint);
    return f.status;
}

int report_library_failure(const char *step, const FailureContext &ctx)
{
    return report(step, explain(first_error(), ctx));
}

} // namespace yakv2_tools
