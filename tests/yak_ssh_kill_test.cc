// SPDX-License-Identifier: MIT
// The SSH server killed under a client: before it connects, between
// requests, in the middle of a reply, and at random moments of whole
// conversations. Every failure is -1 with the SSH layer's line and the
// failed step's, the client closes what it opened, and it connects again
// once a server is back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "emulator.h"
#include "ssh_fixture.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

using namespace yakv2_ssh_test;

namespace
{

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

class SshKill : public OpenSshTest
{
  protected:
    void SetUp() override
    {
        OpenSshTest::SetUp();
        syslog_.emplace();
        quiet_.emplace();
        ASSERT_TRUE(peer_.start());
        problems(); // glibc keeps its syslog socket from the first line on
        fds_ = yakv2_test::open_fds();
    }
    void TearDown() override
    {
        stop_server(); // the next test starts its own
        EXPECT_EQ(yakv2_test::open_fds(), fds_) << "left open:\n" << yakv2_test::open_fd_list();
    }

    Lines problems() { return yakv2_test::take_problems(*syslog_); }

    int request(YakClient *c, size_t size)
    {
        const Bytes payload = yak_peer::pattern(size, 9);
        Bytes reply(size + 1);
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
        return yak_client_request(c, 0x21, &src.base, &snk.base);
    }

    void expect_whole_conversation(YakClient *c)
    {
        EXPECT_EQ(yak_client_connect(c), 0);
        EXPECT_EQ(request(c, 100), 100);
        EXPECT_EQ(yak_client_disconnect(c), 0);
        EXPECT_EQ(problems(), Lines{});
    }

    YakClient *client()
    {
        YakClient *c = new_client(Auth::PublicKey);
        if (c != nullptr) {
            c->version = YAK_VERSION_1_1;
            yak_client_set_timeout(c, 5);
        }
        return c;
    }

    std::optional<yakv2_test::SyslogListener> syslog_;
    std::optional<yakv2_test::QuietStderr> quiet_;
    yak_peer::Peer peer_;
    int fds_ = 0;
};

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

TEST_F(SshKill, ServerGoneBeforeConnect)
{
    stop_server();
    YakClient *c = client();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(yak_client_connect(c), -1);
    const Lines lines = problems();
    if (yakv2_test::refusal_errno_untranslated()) {
        printf("skipped: the refusal's text (qemu-mipsel does not translate SO_ERROR)\n");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(starts_with(lines[0], "Error: ssh_connect: ")) << lines[0];
        EXPECT_EQ(lines[1], "Error: connect");
    } else {
        EXPECT_EQ(lines, (Lines{"Error: ssh_connect: Connection refused", "Error: connect"}));
    }
    EXPECT_EQ(yak_client_disconnect(c), -1); // nothing open to tell
    // Back, and the same client connects.
    use_server(Server::OpenSSH);
    expect_whole_conversation(c);
    yak_client_free(c);
}

TEST_F(SshKill, ServerKilledBetweenRequests)
{
    YakClient *c = client();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(yak_client_connect(c), 0);
    ASSERT_EQ(request(c, 100), 100);
    problems();
    kill_sessions();
    EXPECT_EQ(request(c, 100), -1);
    // The request usually still fits the socket, and the reply never comes;
    // the connection's end may also be seen by the send already.
    const Lines lines = problems();
    EXPECT_TRUE(lines == Lines({"Error: ssh_channel_read_timeout: Socket error: disconnected",
                                "Error: yak_client_recv_packet return -1"}) ||
                lines == Lines({"Error: ssh_channel_write: Socket error: disconnected",
                                "Error: yak_client_send_packet return -1"}))
        << testing::PrintToString(lines);
    // The disassociation cannot go out either; the client closes all the same.
    EXPECT_EQ(yak_client_disconnect(c), -1);
    EXPECT_EQ(problems(), Lines{"Error: ssh_channel_write: Socket error: disconnected"});
    expect_whole_conversation(c);
    yak_client_free(c);
}

TEST_F(SshKill, ServerKilledInTheMiddleOfAReply)
{
    YakClient *c = client();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(yak_client_connect(c), 0);
    // The peer stops before the second reply chunk; the server dies then.
    peer_.set_fault({yak_peer::FaultKind::stall, 0x21, 4, 0});
    std::thread killer([] {
        usleep(300 * 1000);
        kill_sessions();
    });
    problems();
    EXPECT_EQ(request(c, 30000), -1);
    killer.join();
    EXPECT_EQ(problems(), (Lines{"Error: ssh_channel_read_timeout: Socket error: disconnected",
                                 "Error: yak_client_pull return -1"}));
    yak_client_disconnect(c);
    yak_client_free(c);
}

// The lines a failure may end in, one per step that can fail.
bool is_step_line(const std::string &l)
{
    static const char *const steps[] = {
        "Error: connect",
        "Error: yak_client_assoc",
        "Error: yak_client_request_token",
        "Error: yak_client_send_packet return -1",
        "Error: yak_client_recv_packet return -1",
        "Error: yak_client_pull return -1",
    };
    for (const char *s : steps)
        if (l == s)
            return true;
    return false;
}

// Whole conversations (connect, requests of one to three chunks,
// disconnect) while the server is killed at a random moment. The seed is
// printed; YAKV2_KILL_SEED repeats a run and YAKV2_KILL_RUNS sets their number.
TEST_F(SshKill, ServerKilledAtRandomMoments)
{
    const char *seed_env = getenv("YAKV2_KILL_SEED");
    const char *runs_env = getenv("YAKV2_KILL_RUNS");
    const unsigned seed = seed_env && *seed_env ? static_cast<unsigned>(atol(seed_env))
                                                : static_cast<unsigned>(time(nullptr));
    const int runs = runs_env && *runs_env ? atoi(runs_env) : 20;
    printf("seed %u, %d runs\n", seed, runs);
    std::mt19937 rng(seed);
    // Whether every step worked, and whether the disassociation went out.
    auto conversation = [&] {
        YakClient *c = client();
        bool ok = c != nullptr && yak_client_connect(c) == 0;
        for (size_t size : {100, 9000, 20000})
            ok = ok && request(c, size) == static_cast<int>(size);
        const bool told = yak_client_disconnect(c) == 0;
        yak_client_free(c);
        return std::make_pair(ok, told);
    };
    // The moments are spread over a little more than one conversation.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(conversation(), std::make_pair(true, true));
    const int span_us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count() *
                                         5 / 4);
    problems();
    int failed_runs = 0;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed));
        use_server(Server::OpenSSH);
        const int delay_us = std::uniform_int_distribution<int>(0, span_us)(rng);
        std::atomic<bool> done{false};
        std::thread killer([&] {
            usleep(static_cast<useconds_t>(delay_us));
            if (!done)
                stop_server();
        });
        const auto [ok, told] = conversation();
        done = true;
        killer.join();
        const Lines lines = problems();
        if (getenv("YAKV2_KILL_SHOW"))
            printf("%s\n", testing::PrintToString(lines).c_str());
        // The peer runs in this process: its end of a forwarded connection
        // closes once it sees the server's end go.
        EXPECT_TRUE(peer_.wait_idle());
        EXPECT_EQ(yakv2_test::open_fds(), fds_) << yakv2_test::open_fd_list();
        if (ok) {
            // Killed after the last reply: at most the disassociation fails.
            if (told)
                EXPECT_EQ(lines, Lines{});
            else
                EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
            continue;
        }
        failed_runs++;
        // The SSH layer's own line first, the failed step's line last; a
        // disassociation that could not be sent may add its own after.
        ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
        EXPECT_TRUE(starts_with(lines[0], "Error: ssh_")) << testing::PrintToString(lines);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), is_step_line))
            << testing::PrintToString(lines);
        for (const auto &l : lines)
            EXPECT_TRUE(starts_with(l, "Error: ")) << l;
        if (HasFailure())
            return;
    }
    printf("%d of %d conversations cut short\n", failed_runs, runs);
}

} // namespace
