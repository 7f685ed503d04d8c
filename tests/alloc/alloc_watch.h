// SPDX-License-Identifier: MIT
// Watches the heap calls of one thread: counts them, makes a chosen one
// fail, and reports the blocks still live at the end as leaks. Linking this
// library into a test binary replaces malloc and its relatives there; the
// replacements forward to the next definition (the C library's, or the
// sanitizer runtime's), so the same tests run in both builds.
//
// Only the thread that called begin() is watched: a peer or a syslog
// reader running on other threads neither counts nor fails. A block it
// allocates and another thread frees is reported as leaked.
#pragma once

#include <stddef.h>

namespace alloc_watch
{

struct Result {
    long calls = 0;      // allocation calls: malloc, calloc, realloc, the aligned
                         // ones, and strdup and strndup (through malloc)
    bool failed = false; // the call chosen to fail came, and failed
    size_t leaked_blocks = 0;
    size_t leaked_bytes = 0;
    bool overflow = false; // too many live blocks to track: the leak figures are short
};

// Starts watching the calling thread. With fail_at n > 0 its n-th
// allocation call returns NULL with errno ENOMEM, and only that one.
void begin(long fail_at = 0);
// From here on no call fails; counting and tracking go on.
void stop_failing();
// Between pause() and resume() the thread is not watched at all: calls are
// neither counted nor failed, blocks neither tracked nor forgotten.
void pause();
void resume();
// Stops watching and reports. Blocks still tracked count as leaked, and
// are forgotten (they are not reported again).
Result end();

} // namespace alloc_watch
