/*
 * Opens first, then checks the descriptor rather than the path, so the file examined is the one
 * returned.
 */
#include "ssh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yakv2
{

// Callers compare `why` with this array by address, so a copy of the text would not match.
const char kNotRegular[] = "Only regular file is supported";

int open_regular_at_once(const char *path, const char **why)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct stat st;
    // On a regular file, F_SETFL with O_RDONLY alone clears O_NONBLOCK.
    if (fstat(fd, &st) < 0)
        *why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = kNotRegular;
    else if (fcntl(fd, F_SETFL, O_RDONLY) < 0)
        *why = strerror(errno);
    else
        return fd;
    close(fd);
    return -1;
}

} // namespace yakv2
