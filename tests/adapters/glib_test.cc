// SPDX-License-Identifier: MIT
// The GLib adapter on a real main context of its own.
#include <glib.h>

#include "scenario.h"
#include "yakv2/adapters/glib.h"

namespace
{

class Glib
{
  public:
    Glib() : context_(g_main_context_new()) {}
    ~Glib()
    {
        if (timer_) {
            g_source_destroy(timer_);
            g_source_unref(timer_);
        }
        g_main_context_unref(context_);
    }
    Yakv2Loop *attach(YakClient *c) { return yakv2_glib_attach(c, context_); }
    Yakv2Loop *attach_lux(LuxClient *c) { return yakv2_glib_attach_lux(c, context_); }
    void every(int ms, std::function<void()> fn)
    {
        tick_ = std::move(fn);
        timer_ = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(timer_, on_tick, this, nullptr);
        g_source_attach(timer_, context_);
    }
    void once() { g_main_context_iteration(context_, TRUE); }
    void drain()
    {
        while (g_main_context_iteration(context_, FALSE))
            ;
    }

  private:
    static gboolean on_tick(gpointer arg)
    {
        static_cast<Glib *>(arg)->tick_();
        return G_SOURCE_CONTINUE;
    }
    GMainContext *context_;
    GSource *timer_ = nullptr;
    std::function<void()> tick_;
};

using adapter_test::AdapterTest;

TEST_F(AdapterTest, GlibCarriesSixteenConversationsLuxAndAKilledPeer)
{
    Glib loop;
    run_scenario(loop);
}

} // namespace
