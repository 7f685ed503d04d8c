// SPDX-License-Identifier: MIT
// The sd-event adapter on a real event loop of its own.
#include <systemd/sd-event.h>

#include "scenario.h"
#include "yakv2/adapters/sd-event.h"

namespace
{

// Runs the shared adapter scenario on a private sd-event loop; the timer re-arms itself from its
// own callback, and its ticks also bound how long once waits.
class SdEvent
{
  public:
    SdEvent() { sd_event_new(&event_); }
    ~SdEvent()
    {
        sd_event_source_disable_unref(timer_);
        sd_event_unref(event_);
    }
    Yakv2Loop *attach(YakClient *c) { return yakv2_sd_event_attach(c, event_); }
    Yakv2Loop *attach_lux(LuxClient *c) { return yakv2_sd_event_attach_lux(c, event_); }
    void every(int ms, std::function<void()> fn)
    {
        tick_ = std::move(fn);
        period_us_ = static_cast<uint64_t>(ms) * 1000;
        // 5 ms becomes 5000 us. The accuracy is 1 us because 0 would select the default of 250 ms,
        // far coarser than the period.
        sd_event_add_time_relative(event_, &timer_, CLOCK_MONOTONIC, period_us_, 1, on_tick, this);
        sd_event_source_set_enabled(timer_, SD_EVENT_ON);
    }
    void once() { sd_event_run(event_, UINT64_MAX); }
    void drain() { sd_event_run(event_, 0); }

  private:
    static int on_tick(sd_event_source *s, uint64_t, void *arg)
    {
        auto *self = static_cast<SdEvent *>(arg);
        // A source left at SD_EVENT_ON stays due once its time has passed, so without a new time
        // it would fire on every turn.
        sd_event_source_set_time_relative(s, self->period_us_);
        self->tick_();
        return 0;
    }
    sd_event *event_ = nullptr;
    sd_event_source *timer_ = nullptr;
    uint64_t period_us_ = 0;
    std::function<void()> tick_;
};

using adapter_test::AdapterTest;

TEST_F(AdapterTest, SdEventCarriesSixteenConversationsLuxAndAKilledPeer)
{
    SdEvent loop;
    run_scenario(loop);
}

} // namespace
