// SPDX-License-Identifier: MIT
// Whether a test runs under valgrind (scripts/ci-valgrind.sh). Its
// instrumentation makes a multi-mebibyte transfer, every byte of which is
// hex-dumped into the log, take minutes, and a transfer of an eighth of
// the size walks the same code as often per packet: those tests move less
// data there. Likewise the longest tables of random cases and the rate
// count run a part of their cases: each case is the same code again.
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

// A count of cases: `n`, or n / divisor under valgrind.
inline int valgrind_share(int n, int divisor)
{
    return under_valgrind() ? n / divisor : n;
}

} // namespace yakv2_test
