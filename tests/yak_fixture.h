// SPDX-License-Identifier: MIT
// Shared fixture of the YAK client tests: the reference peer on the default
// address 127.0.0.1:20002 (the sandbox's own), a direct client with default
// arguments, syslog read back for exact messages, and stderr silenced
// because every packet is hex-dumped.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

namespace yak_test
{

using Bytes = std::vector<uint8_t>;

// Steps an operation that a _start call began (`rc` is what it returned)
// from a poll() loop until it ends; its result.
inline int finish_by_steps(YakClient *c, int rc)
{
    while (rc == YAKV2_PENDING) {
        pollfd pfd;
        const int ms = yak_client_pollfd(c, &pfd);
        const int ready = poll(&pfd, 1, ms);
        rc = yak_client_step(c, ready > 0 ? pfd.revents : short{0});
    }
    return rc;
}

// A direct client for the default address, speaking YAKv1.1.
inline YakClient *new_v11_client()
{
    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    if (c)
        c->version = YAK_VERSION_1_1;
    return c;
}

class YakTest : public ::testing::Test
{
  protected:
    // Large transfers log hundreds of thousands of lines: those tests keep
    // syslog unread (glibc then drops the lines) instead of storing them.
    explicit YakTest(bool read_syslog = true) : read_syslog_(read_syslog) {}

    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (root, private network namespace)";
        if (read_syslog_)
            syslog_ = std::make_unique<yakv2_test::SyslogListener>();
        quiet_ = std::make_unique<yakv2_test::QuietStderr>();
        peer_ = std::make_unique<yak_peer::Peer>();
        ASSERT_TRUE(peer_->start()) << "cannot listen on 127.0.0.1:20002";
        client_ = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
    }

    void TearDown() override
    {
        if (client_) {
            if (client_->sock >= 0)
                yak_client_disconnect(client_);
            yak_client_free(client_);
        }
        peer_.reset();
        quiet_.reset();
        syslog_.reset();
    }

    int connect(uint32_t version = YAK_VERSION_1_1)
    {
        client_->version = version;
        return yak_client_connect(client_);
    }

    // Runs one request from memory into memory (capacity `room`).
    int request(uint16_t opcode, const Bytes &payload, Bytes &reply, size_t room)
    {
        reply.assign(room, 0);
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(room));
        const int n = yak_client_request(client_, opcode, &src.base, &snk.base);
        if (n >= 0)
            reply.resize(static_cast<size_t>(n));
        return n;
    }

    // True once syslog has shown every text, in this order (others between).
    bool logged_in_order(const std::vector<std::string> &texts)
    {
        for (const auto &t : texts)
            if (!syslog_->wait_for(t))
                return false;
        const auto all = syslog_->texts();
        auto at = all.begin();
        for (const auto &t : texts) {
            at = std::find(at, all.end(), t);
            if (at == all.end())
                return false;
            ++at;
        }
        return true;
    }

    // True once a line starting and ending so (a line number between) arrived.
    bool logged_like(const std::string &head, const std::string &tail)
    {
        for (int i = 0; i < 50; i++) {
            for (const auto &t : syslog_->texts())
                if (t.size() >= head.size() + tail.size() && t.compare(0, head.size(), head) == 0 &&
                    t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            usleep(20000);
        }
        return false;
    }

    bool read_syslog_;
    std::unique_ptr<yakv2_test::SyslogListener> syslog_;
    std::unique_ptr<yakv2_test::QuietStderr> quiet_;
    std::unique_ptr<yak_peer::Peer> peer_;
    YakClient *client_ = nullptr;
};

} // namespace yak_test
