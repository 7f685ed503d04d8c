// SPDX-License-Identifier: MIT
// System calls on a descriptor, repeated when a signal interrupts them: the
// logging handlers are installed without SA_RESTART. Waits (poll) are not
// here: each caller decides what an interrupted wait means.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace yakv2
{

// Calls `call` until it returns anything but -1 with EINTR.
template <typename Call> inline ssize_t retry_interrupted(Call call)
{
    ssize_t n;
    do
        n = call();
    while (n < 0 && errno == EINTR);
    return n;
}

inline ssize_t read_retry(int fd, void *buf, size_t len)
{
    return retry_interrupted([&] { return read(fd, buf, len); });
}

inline ssize_t write_retry(int fd, const void *buf, size_t len)
{
    return retry_interrupted([&] { return write(fd, buf, len); });
}

inline ssize_t recv_retry(int fd, void *buf, size_t len, int flags)
{
    return retry_interrupted([&] { return recv(fd, buf, len, flags); });
}

inline ssize_t sendto_retry(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
                            socklen_t to_len)
{
    return retry_interrupted([&] { return sendto(fd, buf, len, flags, to, to_len); });
}

inline ssize_t recvfrom_retry(int fd, void *buf, size_t len, int flags, sockaddr *from,
                              socklen_t *from_len)
{
    return retry_interrupted([&] { return recvfrom(fd, buf, len, flags, from, from_len); });
}

} // namespace yakv2
