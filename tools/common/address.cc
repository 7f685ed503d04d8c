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

namespace
{

// The address as the tools name it, alone and with the port.
void name_address(const char *host, const char *port, const char *numeric, bool v6, Address &a)
{
    const char *open = v6 ? "[" : "";
    const char *close = v6 ? "]" : "";
    char listed[sizeof(a.listed)];
    (void)snprintf(listed, sizeof(listed), "%s%s%s", open, numeric, close);
    if (strcmp(numeric, host) == 0)
        (void)snprintf(a.shown, sizeof(a.shown), "%s:%s", listed, port);
    else
        (void)snprintf(a.shown, sizeof(a.shown), "%s (%s):%s", host, listed, port);
    memcpy(a.listed, listed, sizeof(listed));
    memcpy(a.numeric, numeric, sizeof(a.numeric));
}

} // namespace

bool resolve(const char *host, const char *port, int family, Addresses &out, const char *&error)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = family == AF_INET ? SOCK_DGRAM : SOCK_STREAM;
    // No AI_ADDRCONFIG: it counts no loopback address, so a host whose only
    // IPv4 address is 127.0.0.1 would lose every IPv4 address of a name
    // (localhost's too). getaddrinfo puts the addresses it has no route to
    // last, and each is tried in turn.
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, port, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = rc != 0 ? gai_strerror(rc) : "no address";
        return false;
    }
    out.count = 0;
    for (const addrinfo *ai = found; ai != nullptr && out.count < Addresses::kMost;
         ai = ai->ai_next) {
        char numeric[NI_MAXHOST];
        rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof(numeric), nullptr, 0,
                         NI_NUMERICHOST);
        if (rc != 0)
            break;
        bool again = false;
        for (size_t i = 0; i < out.count && !again; i++)
            again = strcmp(out.each[i].numeric, numeric) == 0;
        if (again)
            continue;
        name_address(host, port, numeric, ai->ai_family == AF_INET6, out.each[out.count]);
        out.count++;
    }
    freeaddrinfo(found);
    if (out.count == 0) {
        error = rc != 0 ? gai_strerror(rc) : "no address";
        return false;
    }
    if (out.count == 1)
        (void)snprintf(out.shown, sizeof(out.shown), "%s", out.first().shown);
    else
        (void)snprintf(out.shown, sizeof(out.shown), "%s:%s", host, port);
    return true;
}

} // namespace yakv2_tools
