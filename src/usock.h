// SPDX-License-Identifier: MIT
// A small stand-in for the socket helper the client was designed around:
// opens a connected socket to a host and service in one call.
#pragma once

namespace yakv2
{

constexpr int USOCK_TCP = 0x0000;
constexpr int USOCK_UDP = 0x0001;
constexpr int USOCK_NOCLOEXEC = 0x0200;
constexpr int USOCK_NUMERIC = 0x0800;

// Returns a blocking, connected socket (close-on-exec unless USOCK_NOCLOEXEC),
// or -1 with errno set. With USOCK_NUMERIC the host must be a numeric address
// and no name is looked up.
int usock(int type, const char *host, const char *service);

// The same without waiting: returns a non-blocking socket whose connect has
// been made (*pending false) or is under way (*pending true: the socket
// becomes writable when it ends, and SO_ERROR tells how), or -1 with errno
// set. An address whose connect is under way is the one; the next ones are
// tried only after an address failed at once.
int usock_start(int type, const char *host, const char *service, bool *pending);

// How a connect that was under way ended: 0, or -1 with errno set to its
// error (SO_ERROR).
int usock_connect_result(int fd);

} // namespace yakv2
