// SPDX-License-Identifier: MIT
// A connect on a client whose transport is still open: after a connect that
// succeeded, or after one whose association failed (which leaves the
// transport open), blocking and by steps. The open conversation ends as a
// disconnect ends it, so the peer sees its disassociation and its end, the
// new one serves requests, and no descriptor outlives the last disconnect.
// Shared by the direct and the SSH tests; the caller makes the clients and
// runs the peer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "capture.h"
#include "log_lines.h"
#include "yak_fixture.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

namespace yak_connect_again_test
{

inline void expect_open_conversation_ended(const std::function<YakClient *()> &make,
                                           yak_peer::Peer &peer)
{
    struct Row {
        const char *name;
        bool association_fails;
        bool by_steps;
    };
    const Row rows[] = {
        {"after a connect", false, false},
        {"after a connect, by steps", false, true},
        {"after a failed association", true, false},
        {"after a failed association, by steps", true, true},
    };
    const std::vector<uint8_t> payload = {1, 2, 3};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(peer.wait_idle()); // the last row's connections are gone
        peer.clear();
        const int connections = peer.connections();
        const int before = yakv2_test::open_fds();
        YakClient *c = make();
        ASSERT_NE(c, nullptr);
        yakv2_test::LogLines lines;
        lines.install();
        if (row.association_fails)
            peer.set_fault({yak_peer::FaultKind::assoc_code, -1, 0, 3});
        ASSERT_EQ(yak_client_connect(c), row.association_fails ? -1 : 0);
        const int rc = row.by_steps ? yak_test::finish_by_steps(c, yak_client_connect_start(c))
                                    : yak_client_connect(c);
        EXPECT_EQ(rc, 0) << lines.text();
        EXPECT_EQ(yak_client_last_error(c)->kind, YAKV2_ERR_NONE);
        EXPECT_TRUE(lines.has("Warning: yak_client_connect: the transport is open: its "
                              "conversation ends first"))
            << lines.text();

        std::vector<uint8_t> reply(payload.size());
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
        EXPECT_EQ(yak_client_request(c, 7, &src.base, &snk.base), static_cast<int>(payload.size()));
        EXPECT_EQ(reply, payload);
        EXPECT_EQ(yak_client_disconnect(c), 0);
        yak_client_free(c);

        // Both connections ended: the peer has none left open, and this
        // process holds what it held before.
        EXPECT_TRUE(peer.wait_idle());
        EXPECT_EQ(yakv2_test::open_fds(), before) << yakv2_test::open_fd_list();
        EXPECT_EQ(peer.connections(), connections + 2);
        const std::vector<uint8_t> controls = peer.controls();
        EXPECT_EQ(std::count(controls.begin(), controls.end(), YAK_CODE_DISASSOC), 2)
            << testing::PrintToString(controls);
    }
}

} // namespace yak_connect_again_test
