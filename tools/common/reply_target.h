// SPDX-License-Identifier: MIT
// Where -o puts a reply, settled before anything is sent, and the file it
// becomes. In one place, as the rules are easy to get half right:
//
// - "-o ''" names no file, and a directory takes no reply: both refused.
// - A symbolic link is followed to its end, as open(2) would, also when
//   that end does not exist yet (the reply then creates it there, as
//   open(2) with O_CREAT does); a loop of links is refused (ELOOP). The
//   link itself stays.
// - A regular file (or one to be made) is replaced only once the reply is
//   whole and verified: the reply goes to a temporary file in the same
//   directory, with the mode the file has (or a new one would get), which
//   is synced and renamed over it. On any failure (ReplyOutput::finish)
//   and on an interruption (guard_temporary, interrupt.h) the temporary
//   file is removed, and the file there before stays as it was.
// - Anything else (a device, a FIFO, a socket) is opened once, here, and
//   written as it arrives: opening a FIFO twice would hand its reader an
//   end of file between the two. A FIFO without a reader is refused
//   (ENXIO) rather than waited for.
#pragma once

#include <limits.h>

namespace yakv2_tools
{

struct ReplyTarget {
    // As given: null for standard output, "-" for standard output raw.
    const char *path = nullptr;
    // An opened device, FIFO or socket; -1 otherwise. Open until the end of
    // the process.
    int fd = -1;
    // A regular file's path, links followed ("" when it is none). It need
    // not exist yet.
    char file[PATH_MAX] = "";
    bool is_file() const { return file[0] != '\0'; }
};

// Checks and opens what `path` names as above; bad usage (exit status 2,
// one line) when it cannot take a reply.
void prepare_reply_target(const char *path, ReplyTarget &out);

// A new empty file beside target.file for the reply, with the mode the
// reply is to have; null after a message when it cannot be made. The
// caller frees it.
char *make_temporary(const ReplyTarget &target);

// Makes the whole reply durable and gives it the file's name; false after
// a message when that failed (the file is then as it was).
bool commit_temporary(const char *temporary, const ReplyTarget &target);

} // namespace yakv2_tools
