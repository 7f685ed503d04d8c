// SPDX-License-Identifier: MIT
#include "address.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace yakv2_tools
{

// Turns a host and port into a numeric address and a string for display, by way of getaddrinfo and
// getnameinfo. resolve keeps the first address found, writes its numeric form to out.numeric and
// then builds out.shown from it. is_ipv6_literal does no lookup, since inet_pton accepts numeric
// text alone.
bool is_ipv6_literal(const char *host)
{
    in6_addr addr;
    return inet_pton(AF_INET6, host, &addr) == 1;
}

bool resolve(const char *host, const char *port, int family, Address &out, const char *&error)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = family == AF_INET ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, port, &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
        // Without a configured address of the family (a bare loopback) a
        // numeric address still stands for itself.
        hints.ai_flags = 0;
        rc = getaddrinfo(host, port, &hints, &found);
    }
    if (rc != 0 || found == nullptr) {
        error = rc != 0 ? gai_strerror(rc) : "no address";
        return false;
    }
    rc = getnameinfo(found->ai_addr, found->ai_addrlen, out.numeric, sizeof(out.numeric), nullptr,
                     0, NI_NUMERICHOST);
    // The family has to be read before freeaddrinfo releases the list that found points into.
    const bool v6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return false;
    }
    const char *open = v6 ? "[" : "";
    const char *close = v6 ? "]" : "";
    // Text equal to the numeric form is a literal, so ::1 shows as [::1]:PORT; localhost resolved
    // to it shows as localhost ([::1]):PORT.
    if (strcmp(out.numeric, host) == 0)
        (void)snprintf(out.shown, sizeof(out.shown), "%s%s%s:%s", open, host, close, port);
    else
        (void)snprintf(out.shown, sizeof(out.shown), "%s (%s%s%s):%s", host, open, out.numeric,
                       close, port);
    return true;
}

} // namespace yakv2_tools
