// SPDX-License-Identifier: MIT
// A log handler that ends its own client: at the first message that starts
// with a given text, it calls yak_client_free() or yak_client_disconnect()
// on the client whose operation logged it. Shared by the direct and the
// SSH tests of that re-entry.
#pragma once

#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yak_fixture.h"
#include "yak_peer.h"
#include "yakv2/log.h"
#include "yakv2/yak/client.h"

namespace yak_reentry_test
{

enum class Op { Connect, Request };

// Where the handler acts: an operation, and the first message of it that
// starts with `trigger`.
struct Trigger {
    const char *name;
    Op op;
    const char *trigger;
    bool info; // the trigger is an info line (none without trace)
};

struct Outcome {
    int rc = 0; // what the operation's call returned
    bool fired = false;
    std::vector<std::string> problems; // error and warning texts from the trigger on
};

// Runs `op` on `c` (a request of opcode 9 from `src` into `snk`), blocking
// or by steps, under a handler that ends `c` at the first message starting
// with `trigger`; the handler is removed again before it returns.
inline Outcome run_with_ending_handler(YakClient *c, Op op, bool steps, const char *trigger,
                                       bool free_it, ClientSource *src, ClientSink *snk)
{
    struct Hand {
        YakClient *client;
        std::string trigger;
        bool free_it;
        Outcome out;
    } hand{c, trigger, free_it, {}};
    auto handler = [](void *context, int level, const char *, int, const char *text) {
        auto *h = static_cast<Hand *>(context);
        const std::string t(text);
        if (!h->out.fired && t.rfind(h->trigger, 0) == 0) {
            h->out.fired = true;
            if (h->free_it)
                yak_client_free(h->client);
            else
                EXPECT_EQ(yak_client_disconnect(h->client), 0);
        }
        if (h->out.fired && level <= LOG_WARNING)
            h->out.problems.push_back(t);
        return 0;
    };
    EXPECT_EQ(yakv2_set_log_handler(handler, &hand), 0);
    if (op == Op::Connect)
        hand.out.rc = steps ? yak_test::finish_by_steps(c, yak_client_connect_start(c))
                            : yak_client_connect(c);
    else
        hand.out.rc = steps ? yak_test::finish_by_steps(c, yak_client_request_start(c, 9, src, snk))
                            : yak_client_request(c, 9, src, snk);
    yakv2_set_log_handler(nullptr, nullptr);
    return hand.out;
}

// One run on `c` (fresh, not connected) against `peer`: a request is made
// on a connection with the time-out 0 to a peer that stalls it, a connect
// as it is. Checks what holds on every transport: the handler acted, the
// call returned -1, the steps gave the problem lines the blocking call gave
// (kept in `blocking`, indexed by free_it), and an info line as the trigger
// left none at all. Returns what the peer had received before the
// operation began.
struct Received {
    size_t controls;
    size_t requests;
};
inline Received expect_stopped(YakClient *c, yak_peer::Peer &peer, Op op, bool steps,
                               const char *trigger, bool info, bool free_it,
                               std::vector<std::string> (&blocking)[2])
{
    const std::vector<uint8_t> payload = yak_peer::pattern(2 * YAK_MAX_PAYLOAD, 5);
    std::vector<uint8_t> reply(payload.size());
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    c->version = YAK_VERSION_1_1;
    if (op == Op::Request) {
        EXPECT_EQ(yak_client_connect(c), 0);
        yak_client_set_timeout(c, 0);
        peer.set_fault({yak_peer::FaultKind::stall, 9, 0, 0});
    }
    // A YAKv1.1 connect ends with the token's reply: the peer has taken
    // everything of it.
    const Received before = {peer.controls().size(), peer.requests().size()};
    const Outcome out =
        run_with_ending_handler(c, op, steps, trigger, free_it, &src.base, &snk.base);
    EXPECT_TRUE(out.fired);
    EXPECT_EQ(out.rc, -1);
    if (!steps) {
        blocking[free_it] = out.problems;
    } else {
        EXPECT_EQ(out.problems, blocking[free_it]);
    }
    if (info) {
        EXPECT_EQ(out.problems, std::vector<std::string>{});
    }
    return before;
}

// A client the handler disconnected is idle: it connects again, carries a
// request and disconnects; then it is freed.
inline void expect_usable_again(YakClient *c, yak_peer::Peer &peer)
{
    pollfd pfd;
    EXPECT_EQ(yak_client_pollfd(c, &pfd), -1);
    peer.set_fault({yak_peer::FaultKind::none, 0, 0, 0});
    yak_client_set_timeout(c, 20);
    EXPECT_EQ(yak_client_connect(c), 0);
    std::vector<uint8_t> reply(16);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    const uint8_t two[] = {1, 2};
    client_source_buffer_init(&src, two, 2);
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    EXPECT_EQ(yak_client_request(c, 9, &src.base, &snk.base), 2);
    EXPECT_EQ(yak_client_disconnect(c), 0);
    yak_client_free(c);
}

// Calls run(row, steps, free_it, blocking) for every row, each on the
// blocking path and then by steps, with a free and with a disconnect;
// `blocking` carries a row's blocking problem lines to its steps. Rows on
// an info line are left out without trace.
template <typename Row, size_t N, typename Run> void for_each_run(const Row (&rows)[N], Run run)
{
    for (const Row &row : rows) {
        if (row.info && !yakv2_trace())
            continue;
        std::vector<std::string> blocking[2];
        for (const bool steps : {false, true}) {
            for (const bool free_it : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + (steps ? ", steps" : ", blocking") +
                             (free_it ? ", free" : ", disconnect"));
                run(row, steps, free_it, blocking);
            }
        }
    }
}

} // namespace yak_reentry_test
