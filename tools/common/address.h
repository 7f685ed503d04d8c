// SPDX-License-Identifier: MIT
// The peer's address as the tools name and reach it: a host name resolved
// here, so that a name that does not resolve is told apart from a peer that
// does not answer, and a numeric IPv6 address shown as [::1]:PORT.
#pragma once

#include <netdb.h>
#include <stddef.h>

namespace yakv2_tools
{

struct Address {
    char numeric[NI_MAXHOST] = "";    // what the library is given
    char shown[NI_MAXHOST + 64] = ""; // "HOST:PORT", "[::1]:PORT", "NAME (ADDRESS):PORT"
};

// `family` AF_UNSPEC or AF_INET. False with `error` (gai_strerror's text)
// when the name does not resolve.
bool resolve(const char *host, const char *port, int family, Address &out, const char *&error);

// Whether `host` is a numeric IPv6 address.
bool is_ipv6_literal(const char *host);

} // namespace yakv2_tools
