// SPDX-License-Identifier: MIT
#include "usock.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace yakv2
{
namespace
{

// A connect interrupted by a signal goes on in the background; wait for it
// to settle instead of calling connect again.
int finish_interrupted_connect(int fd)
{
    if (errno != EINTR)
        return -1;
    struct pollfd pfd = {fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    return usock_connect_result(fd);
}

} // namespace

int usock_connect_result(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

namespace
{

// Calls `attempt` with a new socket for each address in turn until it
// returns 0 (the socket is kept) or the addresses end.
template <typename Attempt>
int each_address(int type, const char *host, const char *service, int flags, Attempt attempt)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = (type & USOCK_UDP) ? SOCK_DGRAM : SOCK_STREAM;
    // No AI_ADDRCONFIG: it would refuse 127.0.0.1 on a machine whose only
    // configured address is loopback.
    hints.ai_flags = (type & USOCK_NUMERIC) ? AI_NUMERICHOST : 0;

    struct addrinfo *result = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &result);
    if (rc != 0) {
        if (rc == EAI_MEMORY)
            errno = ENOMEM;
        else if (rc != EAI_SYSTEM)
            errno = EINVAL;
        return -1;
    }

    int fd = -1;
    int saved = EINVAL;
    const int cloexec = (type & USOCK_NOCLOEXEC) ? 0 : SOCK_CLOEXEC;
    for (struct addrinfo *ai = result; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | cloexec | flags, ai->ai_protocol);
        if (fd < 0) {
            saved = errno;
            continue;
        }
        if (attempt(fd, ai) == 0)
            break;
        saved = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(result);
    if (fd < 0)
        errno = saved;
    return fd;
}

} // namespace

int usock(int type, const char *host, const char *service)
{
    return each_address(type, host, service, 0, [](int fd, const struct addrinfo *ai) {
        return connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || finish_interrupted_connect(fd) == 0
                   ? 0
                   : -1;
    });
}

int usock_start(int type, const char *host, const char *service, bool *pending)
{
    *pending = false;
    return each_address(type, host, service, SOCK_NONBLOCK,
                        [pending](int fd, const struct addrinfo *ai) {
                            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
                                return 0;
                            if (errno != EINPROGRESS && errno != EINTR)
                                return -1;
                            *pending = true;
                            return 0;
                        });
}

} // namespace yakv2
