// SPDX-License-Identifier: MIT
// Owning handles for the clients a test makes, so that a failed ASSERT,
// which returns from the test at once, does not leave a client (and its
// socket) behind.
#pragma once

#include <memory>

#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

namespace yakv2_test
{

struct YakClientRelease {
    // A client still connected is disconnected first, as its owner would.
    void operator()(YakClient *c) const
    {
        if (c->sock >= 0 || c->channel != nullptr)
            yak_client_disconnect(c);
        yak_client_free(c);
    }
};
using YakClientPtr = std::unique_ptr<YakClient, YakClientRelease>;

struct LuxClientFree {
    void operator()(LuxClient *c) const { lux_client_free(c); }
};
using LuxClientPtr = std::unique_ptr<LuxClient, LuxClientFree>;

} // namespace yakv2_test
