// SPDX-License-Identifier: MIT
// The libevent adapter on a real event base.
#include <event2/event.h>

#include "scenario.h"
#include "yakv2/adapters/libevent.h"

namespace
{

class Libevent
{
  public:
    Libevent() : base_(event_base_new()) {}
    ~Libevent()
    {
        if (timer_)
            event_free(timer_);
        event_base_free(base_);
    }
    Yakv2Loop *attach(YakClient *c) { return yakv2_libevent_attach(c, base_); }
    Yakv2Loop *attach_lux(LuxClient *c) { return yakv2_libevent_attach_lux(c, base_); }
    void every(int ms, std::function<void()> fn)
    {
        tick_ = std::move(fn);
        timer_ = event_new(base_, -1, EV_PERSIST, on_tick, this);
        const timeval tv = {0, ms * 1000};
        event_add(timer_, &tv);
    }
    void once() { event_base_loop(base_, EVLOOP_ONCE); }
    void drain() { event_base_loop(base_, EVLOOP_NONBLOCK); }

  private:
    static void on_tick(evutil_socket_t, short, void *arg)
    {
        static_cast<Libevent *>(arg)->tick_();
    }
    event_base *base_;
    event *timer_ = nullptr;
    std::function<void()> tick_;
};

using adapter_test::AdapterTest;

TEST_F(AdapterTest, LibeventCarriesSixteenConversationsLuxAndAKilledPeer)
{
    Libevent loop;
    run_scenario(loop);
}

} // namespace
