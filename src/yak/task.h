// SPDX-License-Identifier: MIT
// The client's operations are written as straight-line code that suspends
// where it would wait: C++ coroutines returning Task. A blocking call and an
// event loop drive the same code (step.cc), so the two cannot drift apart.
//
// A Task starts at once, as a plain call would, and runs until it ends or
// until something below it waits for the socket. Awaiting a Task that has
// ended costs nothing more; awaiting one that waits suspends the caller
// until it ends. The innermost wait is recorded in the client's state, and
// the next step resumes it.
//
// The frames live in the client's own arena, in call order (a frame is
// freed before its caller's): an exchange allocates nothing from the heap.
// Under AddressSanitizer the bytes no frame holds are poisoned, so a frame
// used after its release is reported as a heap block's would be.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <coroutine>
#include <new>

// g++ says it builds for AddressSanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define YAKV2_FRAMES_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YAKV2_FRAMES_POISONED 1
#endif
#endif
#if defined(YAKV2_FRAMES_POISONED)
#include <sanitizer/asan_interface.h>
#endif

#include "error_record.h"
#include "trace.h"
#include "yakv2/yak/client.h"

namespace yakv2
{

// Frames of the operations in progress, last in first out.
class FrameArena
{
  public:
    // The deepest operation (an SSH connect, then a YAKv1.1 pull) takes
    // 1280 bytes in the test suite, with and without optimisation and
    // AddressSanitizer: room for it and as much again, no more, since every
    // conversation carries it.
    static constexpr size_t kSize = 2048;

    FrameArena() noexcept { poison(bytes_, kSize); }
    // The memory goes back to the heap as it came.
    ~FrameArena() { unpoison(bytes_, kSize); }
    FrameArena(const FrameArena &) = delete;
    FrameArena &operator=(const FrameArena &) = delete;

    void *take(size_t n) noexcept
    {
        const size_t need = round_up(n + kHead);
        if (need > kSize - top_)
            return nullptr;
        unsigned char *at = bytes_ + top_;
        unpoison(at, need);
        *reinterpret_cast<FrameArena **>(at) = this;
        top_ += need;
        return at + kHead;
    }
    // Frees the frame at `p` and everything above it (already freed).
    static void give(void *p) noexcept
    {
        unsigned char *at = static_cast<unsigned char *>(p) - kHead;
        FrameArena *arena = *reinterpret_cast<FrameArena **>(at);
        const size_t top = static_cast<size_t>(at - arena->bytes_);
        poison(at, arena->top_ - top);
        arena->top_ = top;
    }
    size_t used() const { return top_; }

  private:
    static constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    static constexpr size_t kHead = kAlign;
    static constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
#if defined(YAKV2_FRAMES_POISONED)
    static void poison(const void *at, size_t n)
    {
        ASAN_POISON_MEMORY_REGION(at, n);
    }
    static void unpoison(const void *at, size_t n)
    {
        ASAN_UNPOISON_MEMORY_REGION(at, n);
    }
#else
    static void poison(const void *, size_t) {}
    static void unpoison(const void *, size_t) {}
#endif

    // The top first: it sits beside the client's other busy fields, and
    // the first frame right after it.
    size_t top_ = 0;
    alignas(kAlign) unsigned char bytes_[kSize];
};

// The client's arena (defined with the client's state, transport.h).
inline FrameArena &yak_frames(YakClient *self);

// An operation's result: what the blocking call returns.
class [[nodiscard]] Task
{
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        int result = -1;
        std::coroutine_handle<> caller;

        Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(Handle h) noexcept
            {
                std::coroutine_handle<> next = h.promise().caller;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(int value) noexcept { result = value; }
        void unhandled_exception() noexcept {}

        // Every operation takes its client first: the frame goes into its arena.
        template <typename... Rest>
        static void *operator new(size_t n, YakClient *self, Rest &...) noexcept
        {
            return yak_frames(self).take(n);
        }
        static void operator delete(void *p) noexcept { FrameArena::give(p); }
        // A full arena: the Task fails at once (see await_resume).
        static Task get_return_object_on_allocation_failure() noexcept
        {
            note_failure(YAKV2_ERR_SYSTEM);
            log_error("Error: no room left for the operation's frames");
            return Task();
        }
    };

    Task() = default;
    // An operation that ended before it needed a frame (a step that found
    // everything at hand): awaiting it gives `result` at once.
    static Task ready(int result) noexcept
    {
        Task task;
        task.raw_ = tagged(result);
        return task;
    }
    Task(Task &&other) noexcept : raw_(other.raw_) { other.raw_ = kNoFrame; }
    Task &operator=(Task &&other) noexcept
    {
        if (this != &other) {
            reset();
            raw_ = other.raw_;
            other.raw_ = kNoFrame;
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    // True while a frame is kept: an operation in progress, or one that
    // ended and has not been reset.
    bool valid() const { return (raw_ & 1) == 0; }
    bool done() const { return !valid() || handle().done(); }
    int result() const
    {
        return valid() ? handle().promise().result
                       : static_cast<int>(static_cast<int64_t>(raw_) >> 1);
    }
    // Ends the operation where it stands: its frames' objects are destroyed
    // from the innermost out.
    void reset()
    {
        if (valid())
            handle().destroy();
        raw_ = kNoFrame;
    }

    bool await_ready() const noexcept { return done(); }
    void await_suspend(std::coroutine_handle<> caller) noexcept
    {
        handle().promise().caller = caller;
    }
    int await_resume() const noexcept { return result(); }

  private:
    explicit Task(Handle h) : raw_(reinterpret_cast<uintptr_t>(h.address())) {}
    Handle handle() const { return Handle::from_address(reinterpret_cast<void *>(raw_)); }
    // One word, as small as the frames that hold Tasks to await: the frame's
    // address, or, with the lowest bit set (a frame's address has it clear:
    // the arena aligns them), the result of a Task without one. 64 bits on
    // every target, so that every int fits beside the bit.
    static constexpr uint64_t tagged(int result)
    {
        return static_cast<uint64_t>(static_cast<int64_t>(result)) << 1 | 1;
    }
    static constexpr uint64_t kNoFrame = ~uint64_t{0}; // tagged(-1): no frame, result -1
    uint64_t raw_ = kNoFrame;
};

} // namespace yakv2
