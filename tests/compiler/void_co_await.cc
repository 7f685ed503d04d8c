// SPDX-License-Identifier: MIT
// Why the library never writes `(void)co_await x;`: g++ 12 (Debian's
// 12.2.0-14+deb12u1 tried) miscompiles the discarded co_await that follows
// an earlier co_await of the same coroutine in a condition, and the
// program resumes a coroutine whose frame no longer holds one (a jump to
// address 0). Naming the result builds right, and clang 14 builds both.
// The Task is the library's own shape (src/yak/task.h) cut down.
//
//   g++-12 -std=c++20 -fno-exceptions void_co_await.cc && ./a.out      (crashes)
//   g++-12 -std=c++20 -fno-exceptions -DNAMED void_co_await.cc && ./a.out   (result -1)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <coroutine>

struct Task {
    struct promise_type {
        int result = -1;
        std::coroutine_handle<> caller;
        Task get_return_object() noexcept
        {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept
            {
                std::coroutine_handle<> next = h.promise().caller;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(int v) noexcept { result = v; }
        void unhandled_exception() noexcept { abort(); }
    };
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task &&o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    ~Task()
    {
        if (h_)
            h_.destroy();
    }
    bool done() const { return !h_ || h_.done(); }
    int result() const { return h_ ? h_.promise().result : -1; }
    bool await_ready() const noexcept { return done(); }
    void await_suspend(std::coroutine_handle<> c) noexcept { h_.promise().caller = c; }
    int await_resume() const noexcept { return result(); }
    std::coroutine_handle<promise_type> h_;
};

// Where the one suspended coroutine waits, as the client's state records it.
std::coroutine_handle<> waiting;
struct Wait {
    bool await_ready() { return false; }
    void await_suspend(std::coroutine_handle<> h) { waiting = h; }
    int await_resume() { return 0; }
};

Task child(int fail)
{
    char scratch[64];
    memset(scratch, 0x5a, sizeof(scratch));
    co_await Wait{};
    co_return fail ? -1 : scratch[0];
}

// The shape of the SSH connect's failure path: the first step failed, so a
// second one runs for its effect only.
Task parent()
{
    if (co_await child(1) == 0)
        co_return 0;
#ifdef NAMED
    const int r = co_await child(0);
    (void)r;
#else
    (void)co_await child(0);
#endif
    co_return -1;
}

int main()
{
    Task t = parent();
    for (int i = 0; i < 10 && !t.done(); i++) {
        std::coroutine_handle<> w = waiting;
        waiting = nullptr;
        if (!w) {
            puts("nothing to resume");
            return 1;
        }
        w.resume();
    }
    printf("result %d (want -1)\n", t.result());
    return t.result() == -1 ? 0 : 1;
}
