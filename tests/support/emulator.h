// SPDX-License-Identifier: MIT
// What the emulator of a cross build gets wrong, so that a test can leave out
// just that check there.
#pragma once

#include <stdlib.h>
#include <string.h>

namespace yakv2_test
{

// qemu-mipsel hands a refused connect's SO_ERROR over untranslated (111,
// x86's ECONNREFUSED, where MIPS has 146), so its errno is 111 and its text
// "Unknown error 111" there: a fault of the emulator, not of the target.
inline bool refusal_errno_untranslated()
{
    const char *emulator = getenv("YAKV2_EMULATOR");
    return emulator && strstr(emulator, "qemu-mipsel");
}

} // namespace yakv2_test
