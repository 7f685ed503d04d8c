// SPDX-License-Identifier: MIT
// The libuv adapter on a real loop of its own.
#include <uv.h>

#include "scenario.h"
#include "yakv2/adapters/libuv.h"

namespace
{

// Runs the shared adapter scenario on a private libuv loop: attach hands that loop to the adapter,
// every adds the timer, and once and drain turn it. The destructor then expects the loop to close
// with no handle left.
class Libuv
{
  public:
    Libuv() { ok_ = uv_loop_init(&loop_) == 0; }
    ~Libuv()
    {
        // uv_close only asks for the close, so the loop must run again to finish it; otherwise
        // uv_loop_close returns UV_EBUSY.
        if (timer_on_) {
            uv_close(reinterpret_cast<uv_handle_t *>(&timer_), nullptr);
            uv_run(&loop_, UV_RUN_DEFAULT);
        }
        EXPECT_EQ(uv_loop_close(&loop_), 0) << "a handle was left open";
    }
    Yakv2Loop *attach(YakClient *c) { return yakv2_libuv_attach(c, &loop_); }
    Yakv2Loop *attach_lux(LuxClient *c) { return yakv2_libuv_attach_lux(c, &loop_); }
    void every(int ms, std::function<void()> fn)
    {
        tick_ = std::move(fn);
        uv_timer_init(&loop_, &timer_);
        // The timer keeps this address, so the object must not move while it runs.
        timer_.data = this;
        uv_timer_start(&timer_, on_tick, static_cast<uint64_t>(ms), static_cast<uint64_t>(ms));
        timer_on_ = true;
    }
    void once() { uv_run(&loop_, UV_RUN_ONCE); }
    // The handles of a detached client are freed by their close callbacks.
    void drain() { uv_run(&loop_, UV_RUN_NOWAIT); }

  private:
    static void on_tick(uv_timer_t *t) { static_cast<Libuv *>(t->data)->tick_(); }
    uv_loop_t loop_;
    uv_timer_t timer_;
    bool ok_ = false;
    bool timer_on_ = false;
    std::function<void()> tick_;
};

using adapter_test::AdapterTest;

TEST_F(AdapterTest, LibuvCarriesSixteenConversationsLuxAndAKilledPeer)
{
    Libuv loop;
    run_scenario(loop);
}

} // namespace
