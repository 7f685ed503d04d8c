// SPDX-License-Identifier: MIT
// One scenario for every event-loop adapter, run by each adapter's test
// against its real library: a 5 ms timer in the loop, 16 YAK conversations
// at once against the reference peer (one of them of 4 MiB, some in
// YAKv1.0), LUX exchanges through the LUX attachment and a LUX time-out,
// and a conversation whose peer, a yak-peer process, is killed in the
// middle of a 4 MiB request: that request fails, the conversation
// disconnects, the peer is started again, and the conversation reconnects
// with back-off on a new descriptor and finishes. After them: a client
// that disconnects and connects again on the same descriptor number, and
// one whose peer goes away while it is connected and idle, which must not
// make the loop spin. Every reply is checked
// byte for byte, no descriptor is left open, and the timer's worst
// lateness is printed (not asserted).
//
// A loop driver L gives: attach(YakClient *), attach_lux(LuxClient *),
// every(ms, fn) (a repeating timer in the same loop), once() (one turn of
// the loop, waiting for something to happen) and drain() (turns without
// waiting, for what is freed late).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "event_loop.h"
#include "lux_fixture.h"
#include "valgrind.h"
#include "yak_peer.h"
#include "yakv2/adapters/loop.h"

namespace adapter_test
{

using loop_test::Bytes;
using loop_test::now_ms;

// Whether something listens on 127.0.0.1:`port`.
inline bool port_open(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A yak-peer process on 127.0.0.1:`port`, killed (SIGKILL) on demand.
class PeerProcess
{
  public:
    explicit PeerProcess(std::string port) : port_(std::move(port)) {}
    ~PeerProcess() { kill_now(); }
    bool start()
    {
        const char *emulator = getenv("YAKV2_EMULATOR");
        // Killed with the test, should the test die before it kills it.
        const std::string peer = std::string(emulator ? emulator : "") + " " + YAKV2_YAK_PEER_PATH +
                                 " -p " + port_ + " -q";
        const std::string command =
            "command -v setpriv >/dev/null && exec setpriv --pdeathsig KILL -- " + peer +
            "; exec " + peer;
        // Spawned, not forked: the loop's timer is not held up by copying
        // the test's memory.
        const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, "/bin/sh", &quiet, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
        return pid_ > 0;
    }
    void kill_now()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }

  private:
    std::string port_;
    pid_t pid_ = -1;
};

// One conversation through the adapter: connect, its requests one after
// another, disconnect.
struct Conversation {
    std::string name;
    YakClient *client = nullptr;
    Yakv2Loop *loop = nullptr;
    std::vector<Bytes> sent;
    std::vector<Bytes> replies;
    std::vector<int> results; // per operation, in order
    size_t next = 0;          // the request to make next
    bool done = false;
    bool stay = false;   // stays connected after its last request
    bool let_go = false; // detaches and frees its client from its last callback
    int fd = -1;         // the descriptor it connected on
    Bytes room;
    ClientSourceBuffer src;
    ClientSinkBuffer snk;

    static void on_connect(Yakv2Loop *, int rc, void *arg)
    {
        auto *c = static_cast<Conversation *>(arg);
        c->results.push_back(rc);
        c->fd = c->client->sock;
        if (rc < 0) {
            c->finish();
            return;
        }
        c->request();
    }
    static void on_reply(Yakv2Loop *, int rc, void *arg)
    {
        auto *c = static_cast<Conversation *>(arg);
        c->results.push_back(rc);
        c->room.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
        c->replies.push_back(c->room);
        if (++c->next < c->sent.size())
            c->request();
        else if (c->stay)
            c->done = true;
        else
            c->finish();
    }
    static void on_disconnect(Yakv2Loop *, int rc, void *arg)
    {
        auto *c = static_cast<Conversation *>(arg);
        c->results.push_back(rc);
        c->done = true;
        if (c->let_go) {
            yakv2_loop_detach(c->loop);
            yak_client_free(c->client);
            c->loop = nullptr;
            c->client = nullptr;
        }
    }
    void begin() { EXPECT_EQ(yakv2_loop_connect(loop, on_connect, this), 0) << name; }
    void request()
    {
        const Bytes &p = sent[next];
        room.assign(p.size() + 64, 0);
        client_source_buffer_init(&src, p.data(), static_cast<int>(p.size()));
        client_sink_buffer_init(&snk, room.data(), static_cast<int>(room.size()));
        EXPECT_EQ(yakv2_loop_request(loop, static_cast<uint16_t>(0x100 + next), &src.base,
                                     &snk.base, on_reply, this),
                  0);
        // One operation at a time: a second one is refused and changes nothing.
        EXPECT_EQ(yakv2_loop_disconnect(loop, on_disconnect, this), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    void finish() { EXPECT_EQ(yakv2_loop_disconnect(loop, on_disconnect, this), 0) << name; }
};

// The conversation with the peer that is killed: a 4 MiB request that the
// kill cuts off, a disconnect, then connects with back-off until the peer
// listens again, one request and a disconnect.
struct Survivor {
    enum Stage { Connecting, BigRequest, Closing, Waiting, Reconnecting, Request, Done };
    YakClient *client = nullptr;
    Yakv2Loop *loop = nullptr;
    PeerProcess *peer = nullptr;
    Stage stage = Connecting;
    bool kill_due = false; // the timer kills the peer at its next tick
    int big_result = 0;
    int tries = 0;       // connects made after the kill
    double retry_at = 0; // when Waiting: the next connect
    double pause_ms = 10;
    int last_result = 0; // of the request after the reconnect
    int bye_result = 0;
    Bytes big, small, room;
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    int first_fd = -1, second_fd = -1;

    void begin() { EXPECT_EQ(yakv2_loop_connect(loop, on_connected, this), 0); }
    void send(const Bytes &p, Yakv2LoopDone done)
    {
        room.assign(p.size() + 64, 0);
        client_source_buffer_init(&src, p.data(), static_cast<int>(p.size()));
        client_sink_buffer_init(&snk, room.data(), static_cast<int>(room.size()));
        EXPECT_EQ(yakv2_loop_request(loop, 0x77, &src.base, &snk.base, done, this), 0);
    }
    static void on_connected(Yakv2Loop *, int rc, void *arg)
    {
        auto *s = static_cast<Survivor *>(arg);
        if (s->stage == Connecting) {
            EXPECT_EQ(rc, 0) << "the first connect";
            s->first_fd = s->client->sock;
            s->stage = BigRequest;
            s->send(s->big, on_big);
            s->kill_due = true;
            return;
        }
        s->tries++;
        if (rc < 0) {
            // Not listening yet: close what the try left, then wait longer.
            s->stage = Closing;
            EXPECT_EQ(yakv2_loop_disconnect(s->loop, on_closed, s), 0);
            return;
        }
        s->second_fd = s->client->sock;
        s->stage = Request;
        s->send(s->small, on_small);
    }
    static void on_big(Yakv2Loop *, int rc, void *arg)
    {
        auto *s = static_cast<Survivor *>(arg);
        s->big_result = rc;
        s->stage = Closing;
        EXPECT_EQ(yakv2_loop_disconnect(s->loop, on_closed, s), 0);
    }
    static void on_closed(Yakv2Loop *, int, void *arg)
    {
        auto *s = static_cast<Survivor *>(arg);
        if (!s->peer->running()) {
            EXPECT_TRUE(s->peer->start());
        }
        s->stage = Waiting;
        s->retry_at = now_ms() + s->pause_ms;
        s->pause_ms = std::min(s->pause_ms * 2, 500.0);
    }
    static void on_small(Yakv2Loop *, int rc, void *arg)
    {
        auto *s = static_cast<Survivor *>(arg);
        s->last_result = rc;
        s->room.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
        EXPECT_EQ(yakv2_loop_disconnect(s->loop, on_bye, s), 0);
    }
    static void on_bye(Yakv2Loop *, int rc, void *arg)
    {
        auto *s = static_cast<Survivor *>(arg);
        s->bye_result = rc;
        s->stage = Done;
    }
    // From the timer.
    void tick()
    {
        if (kill_due && stage == BigRequest) {
            kill_due = false;
            peer->kill_now();
        }
        if (stage == Waiting && now_ms() >= retry_at) {
            stage = Reconnecting;
            EXPECT_EQ(yakv2_loop_connect(loop, on_connected, this), 0);
        }
    }
};

// LUX through the LUX attachment: three requests, each reply taken by the
// loop, then a receive nobody answers, which times out.
struct LuxExchanges {
    LuxClient *client = nullptr;
    Yakv2Loop *loop = nullptr;
    std::vector<Bytes> sent;
    std::vector<Bytes> got;
    int timeout_result = 0;
    int timeout_status = 0;
    bool done = false;
    Bytes room = Bytes(LUX_MAX_PAYLOAD + 1);
    ClientSinkBuffer snk;

    void next()
    {
        if (got.size() == sent.size()) {
            client_sink_buffer_init(&snk, room.data(), static_cast<int>(room.size()));
            EXPECT_EQ(yakv2_loop_lux_recv(loop, 0x60, &snk.base, 30, on_timeout, this), 0);
            return;
        }
        ClientSourceBuffer src;
        const Bytes &p = sent[got.size()];
        client_source_buffer_init(&src, p.data(), static_cast<int>(p.size()));
        EXPECT_EQ(lux_client_send_request(client, 0x60, &src.base), 0);
        client_sink_buffer_init(&snk, room.data(), static_cast<int>(room.size()));
        EXPECT_EQ(yakv2_loop_lux_recv(loop, 0x60, &snk.base, 5000, on_reply, this), 0);
    }
    static void on_reply(Yakv2Loop *, int n, void *arg)
    {
        auto *x = static_cast<LuxExchanges *>(arg);
        x->got.emplace_back(x->room.begin(), x->room.begin() + std::max(n, 0));
        if (n < 0) {
            x->done = true;
            return;
        }
        x->next();
    }
    static void on_timeout(Yakv2Loop *, int n, void *arg)
    {
        auto *x = static_cast<LuxExchanges *>(arg);
        x->timeout_result = n;
        x->timeout_status = x->client->status;
        x->done = true;
    }
};

class AdapterTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (root, private network namespace)";
        logs_ = std::make_unique<loop_test::QuietLogs>();
    }

    template <class L> void run_scenario(L &loop)
    {
        yak_peer::Options po;
        po.record = false;
        po.handler = [](const yak_peer::Request &r) { return loop_test::answer_to(r.payload); };
        yak_peer::Peer peer(po);
        ASSERT_TRUE(peer.start());
        yakv2_test::LuxResponder::Options lo;
        lo.record = false;
        yakv2_test::LuxResponder responder(lo);
        ASSERT_EQ(responder.error(), "");
        PeerProcess killed("20003");
        ASSERT_TRUE(killed.start());

        // The timer, and whatever else must happen between turns. Its
        // lateness is how much longer than 5 ms a gap between two ticks is,
        // counted once the conversations have begun.
        std::vector<double> late;
        double last = 0;
        std::function<void()> also;
        loop.every(5, [&] {
            const double t = now_ms();
            if (also && last > 0)
                late.push_back(t - last - 5);
            last = t;
            if (also)
                also();
        });
        const int fds = yakv2_test::open_fds();

        const size_t big = yakv2_test::large_transfer(4u << 20);
        std::vector<std::unique_ptr<Conversation>> convs;
        for (int i = 0; i < 16; i++) {
            auto c = std::make_unique<Conversation>();
            const bool v10 = i % 4 == 3;
            c->name = "conversation " + std::to_string(i);
            c->client = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
            ASSERT_NE(c->client, nullptr);
            c->client->version = v10 ? YAK_VERSION_1_0 : YAK_VERSION_1_1;
            yak_client_set_timeout(c->client, 20);
            c->loop = loop.attach(c->client);
            ASSERT_NE(c->loop, nullptr);
            const auto seed = static_cast<uint32_t>(10 * i);
            if (v10)
                c->sent = {yak_peer::pattern(static_cast<size_t>(37 * i), seed),
                           yak_peer::pattern(8156, seed + 1)};
            else
                c->sent = {yak_peer::pattern(static_cast<size_t>(37 * i), seed),
                           yak_peer::pattern(8157 + static_cast<size_t>(i), seed + 1),
                           yak_peer::pattern(i == 0 ? big : 20000 + 1000 * static_cast<size_t>(i),
                                             seed + 2)};
            c->let_go = i == 5;
            convs.push_back(std::move(c));
        }

        Survivor survivor;
        survivor.peer = &killed;
        survivor.client = yak_client_new(nullptr, "20003", 0, 0, nullptr, nullptr);
        ASSERT_NE(survivor.client, nullptr);
        survivor.client->version = YAK_VERSION_1_1;
        yak_client_set_timeout(survivor.client, 20);
        survivor.loop = loop.attach(survivor.client);
        survivor.big = yak_peer::pattern(big, 5);
        survivor.small = yak_peer::pattern(300, 6);

        LuxExchanges lux;
        lux.client = lux_client_new(nullptr, nullptr);
        ASSERT_NE(lux.client, nullptr);
        lux.loop = loop.attach_lux(lux.client);
        lux.sent = {{}, yak_peer::pattern(100, 7), yak_peer::pattern(LUX_MAX_PAYLOAD, 8)};

        // The killed peer must listen before the first connect.
        for (int i = 0; i < 500 && !port_open(20003); i++)
            usleep(10000);
        also = [&] { survivor.tick(); };
        for (auto &c : convs)
            c->begin();
        survivor.begin();
        lux.next();

        const double start = now_ms();
        auto all_done = [&] {
            for (auto &c : convs)
                if (!c->done)
                    return false;
            return lux.done && survivor.stage == Survivor::Done;
        };
        while (!all_done()) {
            if (now_ms() - start > 60000) {
                ADD_FAILURE() << "the loop did not end within 60 s";
                break;
            }
            loop.once();
        }

        for (auto &c : convs) {
            SCOPED_TRACE(c->name);
            std::vector<int> want = {0};
            for (const Bytes &p : c->sent)
                want.push_back(static_cast<int>(loop_test::answer_to(p).size()));
            want.push_back(0);
            EXPECT_EQ(c->results, want);
            ASSERT_EQ(c->replies.size(), c->sent.size());
            for (size_t k = 0; k < c->sent.size(); k++)
                EXPECT_TRUE(c->replies[k] == loop_test::answer_to(c->sent[k])) << "request " << k;
        }
        EXPECT_EQ(survivor.big_result, -1) << "the kill did not cut the request off";
        EXPECT_GE(survivor.tries, 1);
        EXPECT_EQ(survivor.last_result, static_cast<int>(survivor.small.size()));
        EXPECT_TRUE(survivor.room == survivor.small);
        EXPECT_EQ(survivor.bye_result, 0);
        EXPECT_GE(survivor.second_fd, 0);

        ASSERT_EQ(lux.got.size(), lux.sent.size());
        for (size_t k = 0; k < lux.sent.size(); k++)
            EXPECT_TRUE(lux.got[k] == lux.sent[k]) << "LUX exchange " << k;
        EXPECT_EQ(lux.timeout_result, -1);
        EXPECT_EQ(lux.timeout_status, LUX_STATUS_TIMEOUT);

        EXPECT_FALSE(late.empty()) << "the timer never ran";
        if (!late.empty())
            printf("5 ms timer: %zu ticks, worst %.2f ms late\n", late.size(),
                   *std::max_element(late.begin(), late.end()));

        // Alone now, a client that disconnects and connects again gets the
        // same descriptor number back: a watcher kept for the closed one
        // would be taken for the new one's (and, under epoll, watch nothing).
        std::unique_ptr<Conversation> twice[2];
        for (auto &again : twice) {
            again = std::make_unique<Conversation>();
            again->name = "the same client again";
            again->client = convs[1]->client;
            again->loop = convs[1]->loop;
            again->sent = {yak_peer::pattern(5000, 99)};
            again->begin();
            while (!again->done && now_ms() - start < 60000)
                loop.once();
            EXPECT_EQ(again->results, (std::vector<int>{0, 5000, 0}));
            ASSERT_EQ(again->replies.size(), 1u);
            EXPECT_TRUE(again->replies[0] == again->sent[0]);
        }
        EXPECT_EQ(twice[0]->fd, twice[1]->fd) << "the descriptor number was not reused";

        // A peer that goes away while a client is connected and idle makes
        // its descriptor readable for good: the loop must not spin on it.
        yak_peer::Options io = po;
        io.port = "20006";
        yak_peer::Peer going(io);
        ASSERT_TRUE(going.start());
        Conversation idle;
        idle.name = "idle when the peer went";
        idle.client = yak_client_new(nullptr, "20006", 0, 0, nullptr, nullptr);
        ASSERT_NE(idle.client, nullptr);
        idle.client->version = YAK_VERSION_1_1;
        idle.loop = loop.attach(idle.client);
        idle.sent = {yak_peer::pattern(100, 98)};
        idle.stay = true;
        idle.begin();
        while (!idle.done && now_ms() - start < 60000)
            loop.once();
        EXPECT_EQ(idle.results, (std::vector<int>{0, 100}));
        going.stop();
        int turns = 0;
        for (const double until = now_ms() + 100; now_ms() < until; turns++)
            loop.once();
        // The 5 ms timer alone makes about 20 turns.
        EXPECT_LT(turns, 200) << "the loop woke over and over for a closed connection";
        idle.done = false;
        idle.finish();
        while (!idle.done && now_ms() - start < 60000)
            loop.once();
        yakv2_loop_detach(idle.loop);
        yak_client_free(idle.client);

        also = nullptr;
        for (auto &c : convs) {
            yakv2_loop_detach(c->loop);
            yak_client_free(c->client);
        }
        EXPECT_EQ(convs[5]->client, nullptr) << "the client detached from its callback";
        yakv2_loop_detach(survivor.loop);
        yak_client_free(survivor.client);
        yakv2_loop_detach(lux.loop);
        lux_client_free(lux.client);
        loop.drain();
        EXPECT_TRUE(peer.wait_idle());
        EXPECT_EQ(yakv2_test::open_fds(), fds) << yakv2_test::open_fd_list();
    }

    std::unique_ptr<loop_test::QuietLogs> logs_;
};

} // namespace adapter_test
