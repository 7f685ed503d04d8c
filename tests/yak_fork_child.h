// SPDX-License-Identifier: MIT
// A process that forks while its YAK client is connected, and a child that
// ends its copy of the client (a free or a disconnect, with a request under
// way at the fork or none): the connection is the parent's, so the child
// closes its descriptors and sends nothing, and the parent's conversation
// goes on as if the child had done nothing. Shared by the direct and the
// SSH tests; the caller makes the clients and runs the peer.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "yak_fixture.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

namespace yak_fork_test
{

inline int request(YakClient *c, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply)
{
    reply.assign(payload.size(), 0);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    return yak_client_request(c, 9, &src.base, &snk.base);
}

// Every way the child may end its copy, each on a fresh client from `make`
// (connected by this process) against `peer` (an echo).
inline void expect_parent_unharmed(const std::function<YakClient *()> &make, yak_peer::Peer &peer)
{
    struct Row {
        const char *name;
        bool pending; // a request under way at the fork
        bool free_it; // the child frees its copy, or disconnects it
    };
    const Row rows[] = {
        {"free, a request under way", true, true},
        {"disconnect, a request under way", true, false},
        {"free, idle", false, true},
        {"disconnect, idle", false, false},
    };
    // Three packets each way: the fork falls in the middle of the push.
    const std::vector<uint8_t> payload = yak_peer::pattern(3 * YAK_MAX_PAYLOAD - 100, 11);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(peer.wait_idle()); // the last row's connection is gone
        peer.clear();
        const int connections = peer.connections();
        const int bad_packets = peer.bad_packets();
        YakClient *c = make();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(yak_client_connect(c), 0);
        std::vector<uint8_t> reply(payload.size());
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
        if (row.pending) {
            ASSERT_EQ(yak_client_request_start(c, 9, &src.base, &snk.base), YAKV2_PENDING);
        }

        // The verdict comes through a pipe: valgrind takes the exit status
        // for the child's own leaks (the parent's objects it never frees).
        int verdict[2];
        ASSERT_EQ(pipe(verdict), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(verdict[0]);
            int rc = 0;
            if (row.free_it)
                yak_client_free(c);
            else
                rc = yak_client_disconnect(c);
            const char said = rc == 0 ? 'y' : 'n';
            (void)!write(verdict[1], &said, 1);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        close(verdict[1]);
        char said = 0;
        EXPECT_EQ(read(verdict[0], &said, 1), 1);
        close(verdict[0]);
        EXPECT_EQ(said, 'y');
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

        if (row.pending) {
            EXPECT_EQ(yak_test::finish_by_steps(c, YAKV2_PENDING),
                      static_cast<int>(payload.size()));
            EXPECT_TRUE(reply == payload);
        }
        std::vector<uint8_t> again;
        EXPECT_EQ(request(c, payload, again), static_cast<int>(payload.size()));
        EXPECT_TRUE(again == payload);
        EXPECT_EQ(yak_client_disconnect(c), 0);
        yak_client_free(c);
        EXPECT_TRUE(peer.wait_idle());
        const std::vector<uint8_t> controls = peer.controls();
        EXPECT_EQ(std::count(controls.begin(), controls.end(), YAK_CODE_DISASSOC), 1);
        EXPECT_EQ(peer.bad_packets(), bad_packets);
        EXPECT_EQ(peer.connections(), connections + 1);
    }
}

} // namespace yak_fork_test
