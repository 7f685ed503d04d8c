// read and write on a descriptor, repeated when a signal interrupts them:
// the logging handlers are installed without SA_RESTART.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

namespace yakv2
{

inline ssize_t read_retry(int fd, void *buf, size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

inline ssize_t write_retry(int fd, const void *buf, size_t len)
{
    ssize_t n;
    do
        n = write(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace yakv2
