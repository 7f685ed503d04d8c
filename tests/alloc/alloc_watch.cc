// SPDX-License-Identifier: MIT
#include "alloc_watch.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

// The replacements run before the sanitizer runtime has set itself up (it
// allocates while it starts), so they must not be instrumented themselves.
#define RAW __attribute__((no_sanitize_address, no_sanitize_undefined))

namespace
{

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);
using MemalignFn = void *(*)(size_t, size_t);
using PosixMemalignFn = int (*)(void **, size_t, size_t);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
MemalignFn real_memalign;
MemalignFn real_aligned_alloc;
PosixMemalignFn real_posix_memalign;

// dlsym itself may allocate before the real functions are known: those
// few blocks come from here and are never released.
alignas(16) char bootstrap[16384];
size_t bootstrap_used;
bool resolving;

RAW void *bootstrap_alloc(size_t n)
{
    n = (n + 15) & ~static_cast<size_t>(15);
    if (n > sizeof(bootstrap) - bootstrap_used)
        return nullptr;
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += n;
    return p;
}

RAW bool in_bootstrap(const void *p)
{
    const char *c = static_cast<const char *>(p);
    return c >= bootstrap && c < bootstrap + sizeof(bootstrap);
}

template <typename F> RAW void next(F &fn, const char *name)
{
    fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

RAW bool resolve()
{
    if (real_free)
        return true;
    if (resolving)
        return false;
    resolving = true;
    next(real_malloc, "malloc");
    next(real_calloc, "calloc");
    next(real_realloc, "realloc");
    next(real_memalign, "memalign");
    next(real_aligned_alloc, "aligned_alloc");
    next(real_posix_memalign, "posix_memalign");
    next(real_free, "free");
    resolving = false;
    return real_free != nullptr;
}

// Set on the one watched thread: a plain thread-local of the executable,
// reached without allocating. Everything below is touched only there.
thread_local bool watched;
long fail_at;
alloc_watch::Result result;

constexpr size_t kSlots = 1 << 15;
struct Slot {
    void *p;
    size_t size;
};
Slot table[kSlots];

RAW size_t slot_of(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kSlots;
}

RAW void remember(void *p, size_t size)
{
    for (size_t i = slot_of(p), k = 0; k < kSlots; i = (i + 1) % kSlots, k++) {
        if (!table[i].p) {
            table[i] = {p, size};
            return;
        }
    }
    result.overflow = true;
}

RAW void forget(void *p)
{
    for (size_t i = slot_of(p), k = 0; k < kSlots && table[i].p; i = (i + 1) % kSlots, k++) {
        if (table[i].p == p) {
            // Backward-shift deletion keeps every probe chain unbroken.
            size_t hole = i;
            for (size_t j = (i + 1) % kSlots; table[j].p; j = (j + 1) % kSlots) {
                const size_t home = slot_of(table[j].p);
                const bool movable =
                    hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
                if (movable) {
                    table[hole] = table[j];
                    hole = j;
                }
            }
            table[hole] = {nullptr, 0};
            return;
        }
    }
}

// Counts an allocation call; true when it is the one to fail.
RAW bool must_fail()
{
    if (!watched)
        return false;
    result.calls++;
    if (result.calls != fail_at)
        return false;
    result.failed = true;
    errno = ENOMEM;
    return true;
}

RAW void *track(void *p, size_t size)
{
    if (p && watched)
        remember(p, size);
    return p;
}

} // namespace

extern "C" {

RAW void *malloc(size_t n)
{
    if (!resolve())
        return bootstrap_alloc(n);
    if (must_fail())
        return nullptr;
    return track(real_malloc(n), n);
}

RAW void *calloc(size_t n, size_t m)
{
    if (!resolve())
        return bootstrap_alloc(n * m); // static memory: already zero
    if (must_fail())
        return nullptr;
    return track(real_calloc(n, m), n * m);
}

RAW void *realloc(void *p, size_t n)
{
    if (in_bootstrap(p)) {
        void *q = malloc(n);
        const size_t room =
            sizeof(bootstrap) - static_cast<size_t>(static_cast<char *>(p) - bootstrap);
        if (q)
            memcpy(q, p, n < room ? n : room);
        return q;
    }
    if (!resolve())
        return p ? nullptr : bootstrap_alloc(n);
    if (must_fail())
        return nullptr;
    void *q = real_realloc(p, n);
    if (watched && p && (q || n == 0))
        forget(p);
    return track(q, n);
}

RAW void free(void *p)
{
    if (!p || in_bootstrap(p))
        return;
    if (watched)
        forget(p);
    if (resolve())
        real_free(p);
}

RAW void *memalign(size_t align, size_t n)
{
    if (!resolve() || must_fail())
        return nullptr;
    return track(real_memalign(align, n), n);
}

RAW void *aligned_alloc(size_t align, size_t n)
{
    if (!resolve() || must_fail())
        return nullptr;
    return track(real_aligned_alloc(align, n), n);
}

RAW int posix_memalign(void **out, size_t align, size_t n)
{
    if (!resolve() || must_fail())
        return ENOMEM;
    const int rc = real_posix_memalign(out, align, n);
    if (rc == 0)
        track(*out, n);
    return rc;
}

// The sanitizer runtime copies strings with its own allocator: these make
// the copies go through malloc above in both builds.
RAW char *strdup(const char *s)
{
    const size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p)
        memcpy(p, s, n);
    return p;
}

RAW char *strndup(const char *s, size_t most)
{
    const size_t n = strnlen(s, most);
    char *p = static_cast<char *>(malloc(n + 1));
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

} // extern "C"

namespace alloc_watch
{

void begin(long n)
{
    memset(table, 0, sizeof(table));
    result = Result{};
    fail_at = n;
    watched = true;
}

void stop_failing()
{
    fail_at = 0;
}

void pause()
{
    watched = false;
}

void resume()
{
    watched = true;
}

Result end()
{
    watched = false;
    Result r = result;
    for (const Slot &s : table) {
        if (s.p) {
            r.leaked_blocks++;
            r.leaked_bytes += s.size;
        }
    }
    memset(table, 0, sizeof(table));
    return r;
}

} // namespace alloc_watch
