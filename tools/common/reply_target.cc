// SPDX-License-Identifier: MIT
#include "reply_target.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

namespace yakv2_tools
{

namespace
{

// As many links as the kernel follows in one path before it says ELOOP.
constexpr int kMostLinks = 40;

// The directory part of `path` ("." for a bare name), into `out`.
bool directory_of(const char *path, char (&out)[PATH_MAX])
{
    char copy[PATH_MAX];
    if (snprintf(copy, sizeof(copy), "%s", path) >= static_cast<int>(sizeof(copy)))
        return false;
    return snprintf(out, sizeof(out), "%s", dirname(copy)) < static_cast<int>(sizeof(out));
}

// Follows `path` while it is a symbolic link, to the file the link stands
// for, whether or not that exists yet. 0, or the errno that stopped it.
int follow_links(const char *path, char (&out)[PATH_MAX])
{
    if (snprintf(out, sizeof(out), "%s", path) >= static_cast<int>(sizeof(out)))
        return ENAMETOOLONG;
    for (int links = 0;; links++) {
        struct stat st;
        if (lstat(out, &st) != 0)
            return errno == ENOENT ? 0 : errno; // ENOENT: a file to make
        if (!S_ISLNK(st.st_mode))
            return 0;
        if (links == kMostLinks)
            return ELOOP;
        char link[PATH_MAX];
        const ssize_t n = readlink(out, link, sizeof(link) - 1);
        if (n < 0)
            return errno;
        link[n] = '\0';
        if (link[0] == '/') {
            memcpy(out, link, static_cast<size_t>(n) + 1);
            continue;
        }
        // A relative link is read from the directory the link is in.
        char dir[PATH_MAX];
        if (!directory_of(out, dir) ||
            snprintf(out, sizeof(out), "%s/%s", dir, link) >= static_cast<int>(sizeof(out)))
            return ENAMETOOLONG;
    }
}

// Opens it for writing without waiting for a FIFO's reader (ENXIO when
// there is none), then writes to it blocking as to any pipe.
int open_special(const char *path)
{
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

[[noreturn]] void refuse(const char *path, int error)
{
    usage_error("cannot write %s: %s", *path ? path : "''", strerror(error));
}

} // namespace

void prepare_reply_target(const char *path, ReplyTarget &out)
{
    out = ReplyTarget();
    out.path = path;
    if (path == nullptr || strcmp(path, "-") == 0)
        return;
    if (*path == '\0')
        refuse(path, ENOENT);
    char file[PATH_MAX];
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode))
            refuse(path, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            out.fd = open_special(path);
            if (out.fd < 0)
                refuse(path, errno);
            return;
        }
        // The kernel's own answer, which also knows the links of /proc
        // (/dev/stdout to a file).
        if (realpath(path, file) == nullptr)
            refuse(path, errno);
    } else if (errno == ENOENT) {
        // Nothing there yet, or a link to nothing yet: the reply is made
        // where the links lead.
        const int error = follow_links(path, file);
        if (error != 0)
            refuse(path, error);
    } else {
        refuse(path, errno); // ELOOP for a loop of links
    }
    // The reply replaces the file by a rename in its directory: both must
    // be writable.
    char dir[PATH_MAX];
    if (exists && access(file, W_OK) != 0)
        refuse(path, errno);
    if (!directory_of(file, dir))
        refuse(path, ENAMETOOLONG);
    if (access(dir, W_OK | X_OK) != 0)
        refuse(path, errno);
    memcpy(out.file, file, sizeof(file));
}

char *make_temporary(const ReplyTarget &target)
{
    char dir[PATH_MAX];
    char base_copy[PATH_MAX];
    char name[PATH_MAX];
    (void)snprintf(base_copy, sizeof(base_copy), "%s", target.file);
    if (!directory_of(target.file, dir) ||
        snprintf(name, sizeof(name), "%s/.%s.XXXXXX", dir, basename(base_copy)) >=
            static_cast<int>(sizeof(name))) {
        say("cannot write %s: %s", target.path, strerror(ENAMETOOLONG));
        return nullptr;
    }
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        say("cannot make a temporary file beside %s: %s", target.path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    mode_t mode;
    if (stat(target.file, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    close(fd);
    char *temporary = strdup(name);
    if (temporary == nullptr) {
        unlink(name);
        say("out of memory");
    }
    return temporary;
}

bool commit_temporary(const char *temporary, const ReplyTarget &target)
{
    const int fd = open(temporary, O_RDONLY | O_CLOEXEC);
    int error = fd < 0 || fsync(fd) != 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    if (error == 0 && rename(temporary, target.file) != 0)
        error = errno;
    if (error != 0) {
        say("cannot write %s: %s; it is as it was", target.path, strerror(error));
        return false;
    }
    return true;
}

} // namespace yakv2_tools
