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
    char listed[NI_MAXHOST + 2] = ""; // "127.0.0.1", "[::1]"
    char shown[NI_MAXHOST + 64] = ""; // "HOST:PORT", "[::1]:PORT", "NAME (ADDRESS):PORT"
};

// Every address a name stands for, in the order to try them (getaddrinfo's,
// each once), and how to name them together: as the one address's `shown`,
// or "NAME:PORT" for more.
struct Addresses {
    static constexpr size_t kMost = 16;
    Address each[kMost];
    size_t count = 0;
    char shown[NI_MAXHOST + 64] = "";
    const Address &first() const { return each[0]; }
};

// `family` AF_UNSPEC or AF_INET. False with `error` (gai_strerror's text)
// when the name does not resolve.
bool resolve(const char *host, const char *port, int family, Addresses &out, const char *&error);

// Whether `host` is a numeric IPv6 address.
bool is_ipv6_literal(const char *host);

} // namespace yakv2_tools
