// Opening the SSH client's fixed files (the known-hosts file, the identity).
#pragma once

namespace yakv2
{

// The `why` of a file that exists but is not regular.
extern const char kNotRegular[];

// Opens `path` read-only, close-on-exec, without waiting: a FIFO nobody
// writes, or a device waiting for a carrier, would hold open() for ever.
// Only a regular file is accepted; the descriptor blocks again. Returns it,
// or -1 with `why` saying what was wrong (nothing is logged).
int open_regular_at_once(const char *path, const char **why);

} // namespace yakv2
