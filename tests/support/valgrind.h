// Whether a test runs under valgrind (scripts/ci-valgrind.sh). Its
// instrumentation makes a multi-mebibyte transfer, every byte of which is
// hex-dumped into the log, take minutes, and a transfer of an eighth of
// the size walks the same code as often per packet: those tests move less
// data there.
#pragma once

#include <stddef.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace yakv2_test
{

inline bool under_valgrind()
{
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// The size of a large transfer: `size`, or an eighth of it under valgrind.
inline size_t large_transfer(size_t size)
{
    return under_valgrind() ? size / 8 : size;
}

} // namespace yakv2_test
