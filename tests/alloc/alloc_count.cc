/*
 * Replaces malloc, calloc, realloc and the aligned allocators in the executable, and hands each
 * request on to glibc's own __libc_ functions. Between begin() and end() a call on the same thread
 * adds one to that thread's count, whether or not it succeeds. Sanitizer builds leave the
 * replacements out, and available() says so.
 */
#include "alloc_count.h"

#include <stddef.h>

namespace
{
// Plain thread-locals of the executable: reached without allocating.
thread_local bool counting = false;
thread_local long count = 0;
} // namespace

#ifndef YAKV2_SANITIZED

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n)
{
    if (counting)
        count++;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    if (counting)
        count++;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    if (counting)
        count++;
    return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n)
{
    if (counting)
        count++;
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n)
{
    // Counted once, inside memalign; posix_memalign relies on the same.
    return memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
    void *p = memalign(align, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
} // extern "C"

#endif

namespace alloc_count
{

bool available()
{
#ifdef YAKV2_SANITIZED
    return false;
#else
    return true;
#endif
}

void begin()
{
    count = 0;
    counting = true;
}

long end()
{
    counting = false;
    return count;
}

} // namespace alloc_count
