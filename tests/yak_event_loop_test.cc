// SPDX-License-Identifier: MIT
// Many conversations from one thread: 64 YAK conversations of both dialects
// and of every size up to 4 MiB, LUX exchanges and a LUX broadcast, all in
// one poll() loop with a 5 ms timer, against the reference peers; in the
// same loop the faults a daemon meets: a peer that stalls, one that resets,
// one that trickles, a connect to an address that never answers (abandoned
// by the caller), socket buffers so small that sends wait for POLLOUT, and
// SIGUSR1 arriving every millisecond. Every reply is checked byte for byte;
// each fault must end as the blocking call ends for the same exchange, with
// the same lines. The timer's worst lateness is printed, not asserted.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "capture.h"
#include "event_loop.h"
#include "lux_responder.h"
#include "valgrind.h"
#include "yak_peer.h"

namespace
{

using namespace loop_test;
using Op = YakTask::Op;

// A listener on 127.0.0.1:`port`, or -1. A receive buffer set here is the
// one every accepted connection starts with, and so bounds its window.
int listen_on(int port, int rcvbuf = 0, int backlog = 64)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Serves connections on its own thread until destroyed: `serve` gets each
// accepted descriptor and closes it.
class Listener
{
  public:
    Listener(int fd, std::function<void(int)> serve) : fd_(fd), serve_(std::move(serve))
    {
        if (fd_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Listener()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (std::thread &t : conns_)
            t.join();
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return thread_.joinable(); }

  private:
    void run()
    {
        for (;;) {
            pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[0].revents)
                return;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                conns_.emplace_back([this, c] { serve_(c); });
        }
    }
    int fd_;
    int stop_[2] = {-1, -1};
    std::function<void(int)> serve_;
    std::vector<std::thread> conns_;
    std::thread thread_;
};

bool read_exactly(int fd, uint8_t *buf, size_t len)
{
    while (len > 0) {
        const ssize_t n = read(fd, buf, len);
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Takes the association request, then resets the connection.
void reset_after_association(int fd)
{
    uint8_t assoc[YAK_CTRL_PACKET_SIZE];
    (void)read_exactly(fd, assoc, sizeof(assoc));
    const linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
}

// Passes a connection on to the peer on `to_port`: what the client sends
// `up_chunk` bytes at a time with `up_pause_us` after each, what the peer
// says `down_chunk` bytes at a time with `down_pause_ms` before each.
struct RelayShape {
    int to_port = 20002;
    size_t up_chunk = 65536;
    int up_pause_us = 0;
    size_t down_chunk = 65536;
    int down_pause_ms = 0;
};

void relay(int client, const RelayShape &shape)
{
    const int peer = connect_to(shape.to_port);
    if (peer < 0) {
        close(client);
        return;
    }
    auto pump = [](int from, int to, size_t chunk, int pause_us_before, int pause_us_after) {
        std::vector<uint8_t> buf(chunk);
        for (;;) {
            const ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n;) {
                if (pause_us_before)
                    usleep(static_cast<useconds_t>(pause_us_before));
                const ssize_t w =
                    send(to, buf.data() + i, static_cast<size_t>(n - i), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                i += w;
            }
            if (pause_us_after)
                usleep(static_cast<useconds_t>(pause_us_after));
        }
        shutdown(to, SHUT_WR);
    };
    std::thread down(pump, peer, client, shape.down_chunk, shape.down_pause_ms * 1000, 0);
    pump(client, peer, shape.up_chunk, 0, shape.up_pause_us);
    down.join();
    close(peer);
    close(client);
}

YakClient *direct(const char *host, const char *port, uint32_t version, int timeout = 20)
{
    YakClient *c = yak_client_new(host, port, 0, 0, nullptr, nullptr);
    if (c) {
        c->version = version;
        yak_client_set_timeout(c, timeout);
    }
    return c;
}

// The blocking calls of a conversation: the results in order and the lines.
std::pair<std::vector<int>, Lines> blocking_conversation(LineCapture &cap, YakClient *c,
                                                         const std::vector<Op> &ops)
{
    cap.take();
    std::vector<int> results = blocking_results(c, ops);
    return {results, cap.take()};
}

std::string size_name(size_t n)
{
    if (n >= (1u << 20) && n % (1u << 20) == 0)
        return std::to_string(n >> 20) + " MiB";
    if (n >= 1024 && n % 1024 == 0)
        return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

class EventLoop : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (root, private network namespace)";
        // The sandbox's own addresses: a second LUX responder on 127.0.0.2,
        // the limited broadcast routed over loopback, and a network routed
        // into loopback where no host answers, so a connect there hears
        // nothing at all.
        ASSERT_EQ(system("ip route replace 255.255.255.255/32 dev lo src 127.0.0.1 && "
                         "ip route replace 10.9.7.0/24 dev lo"),
                  0);
        syslog_ = std::make_unique<yakv2_test::SyslogListener>("/dev/log", false);
        quiet_syslog_ = std::make_unique<ProblemsOnlyToSyslog>();
        syslog(LOG_WARNING, "event loop test"); // glibc keeps its socket from the first line on
        fds_ = yakv2_test::open_fds();
        cap_ = std::make_unique<LineCapture>();
        ASSERT_TRUE(cap_->ok());
    }
    void TearDown() override
    {
        cap_.reset();
        quiet_syslog_.reset();
        if (!IsSkipped()) {
            EXPECT_EQ(yakv2_test::open_fds(), fds_) << yakv2_test::open_fd_list();
        }
        syslog_.reset();
    }
    std::unique_ptr<yakv2_test::SyslogListener> syslog_;
    std::unique_ptr<ProblemsOnlyToSyslog> quiet_syslog_;
    std::unique_ptr<LineCapture> cap_;
    int fds_ = 0;
};

constexpr uint16_t kStallOpcode = 0x7001;
constexpr int kConversations = 64;

TEST_F(EventLoop, SixtyFourConversationsLuxAndFaultsInOnePollLoop)
{
    yak_peer::Options po;
    po.record = false;
    po.handler = [](const yak_peer::Request &r) { return answer_to(r.payload); };
    yak_peer::Peer peer(po);
    ASSERT_TRUE(peer.start());
    Listener resetter(listen_on(20012), reset_after_association);
    Listener trickler(listen_on(20013),
                      [](int fd) { relay(fd, {.down_chunk = 1, .down_pause_ms = 5}); });
    // A small window on the way in, read a little at a time: a packet does
    // not fit into it and the client's small send buffer together.
    Listener narrow(listen_on(20014, 4096), [](int fd) { relay(fd, {.up_chunk = 2048}); });
    ASSERT_TRUE(resetter.ok() && trickler.ok() && narrow.ok());

    yakv2_test::LuxResponder::Options lo1, lo2;
    lo1.host = "127.0.0.1";
    lo1.broadcast = "255.255.255.255";
    lo1.record = false;
    lo2.host = "127.0.0.2";
    lo2.broadcast = "255.255.255.255";
    lo2.record = false;
    yakv2_test::LuxResponder lux1(lo1), lux2(lo2);
    ASSERT_EQ(lux1.error(), "");
    ASSERT_EQ(lux2.error(), "");

    // The faults as the blocking calls end them: what the loop must match.
    const std::vector<Op> stall_ops = {
        {Op::Connect}, {Op::Request, kStallOpcode, {1, 2, 3}, 16}, {Op::Disconnect}};
    const std::vector<Op> reset_ops = {{Op::Connect}, {Op::Disconnect}};
    peer.set_fault({yak_peer::FaultKind::stall, kStallOpcode, 0, 0});
    const auto stall_ref =
        blocking_conversation(*cap_, direct(nullptr, nullptr, YAK_VERSION_1_1, 1), stall_ops);
    const auto reset_ref =
        blocking_conversation(*cap_, direct(nullptr, "20012", YAK_VERSION_1_1), reset_ops);
    ASSERT_EQ(stall_ref.first, (std::vector<int>{0, -1, 0}));
    ASSERT_FALSE(stall_ref.second.empty());
    ASSERT_EQ(reset_ref.first[0], -1);
    peer.set_fault({yak_peer::FaultKind::stall, kStallOpcode, 0, 0});

    // The 64 conversations: each connects, makes two requests and
    // disconnects. YAKv1.0 carries one packet each way; YAKv1.1 goes up to
    // 4 MiB (an eighth under valgrind): one of 4 MiB and one of 1 MiB, as
    // every byte costs its hex-dumped lines in a traced build.
    const size_t big = yakv2_test::large_transfer(4u << 20);
    const size_t v10_sizes[] = {0, 1, 100, 4096, 8156};
    const size_t v11_sizes[] = {0, 1, 100, 8156, 8157, 20000, 65536, 150000, 300000};
    std::vector<std::unique_ptr<YakTask>> yaks;
    std::vector<std::vector<Bytes>> sent;
    for (int i = 0; i < kConversations; i++) {
        const bool v10 = i % 3 == 0;
        size_t a, b;
        if (v10) {
            a = v10_sizes[(i / 3) % 5];
            b = v10_sizes[(i / 3 + 2) % 5];
        } else {
            a = v11_sizes[i % 9];
            b = v11_sizes[(i + 4) % 9];
            if (i == 1)
                a = big;
            if (i == 2)
                a = yakv2_test::large_transfer(1u << 20);
        }
        const Bytes pa = yak_peer::pattern(a, static_cast<uint32_t>(2 * i + 1));
        const Bytes pb = yak_peer::pattern(b, static_cast<uint32_t>(2 * i + 2));
        sent.push_back({pa, pb});
        const auto op = static_cast<uint16_t>(0x100 + i);
        yaks.push_back(std::make_unique<YakTask>(
            std::string(v10 ? "YAKv1.0" : "YAKv1.1") + " #" + std::to_string(i) + " (" +
                size_name(a) + ", " + size_name(b) + ")",
            direct(nullptr, nullptr, v10 ? YAK_VERSION_1_0 : YAK_VERSION_1_1),
            std::vector<Op>{{Op::Connect},
                            {Op::Request, op, pa, a + 33},
                            {Op::Request, op, pb, b + 33},
                            {Op::Disconnect}}));
    }

    // The faults.
    YakTask stall("stalling peer", direct(nullptr, nullptr, YAK_VERSION_1_1, 1), stall_ops);
    YakTask reset("resetting peer", direct(nullptr, "20012", YAK_VERSION_1_1), reset_ops);
    const Bytes small = {7, 8, 9};
    YakTask trickle("trickling peer", direct(nullptr, "20013", YAK_VERSION_1_1),
                    {{Op::Connect}, {Op::Request, 0x30, small, 8}, {Op::Disconnect}});
    YakTask silent("silent address", direct("10.9.7.2", nullptr, YAK_VERSION_1_1),
                   {{Op::Connect}, {Op::Request, 0x31, small, 8}});
    const Bytes quarter = yak_peer::pattern(256u << 10, 77);
    YakTask narrow_task(
        "small socket buffers", direct(nullptr, "20014", YAK_VERSION_1_1),
        {{Op::Connect}, {Op::Request, 0x32, quarter, quarter.size()}, {Op::Disconnect}});
    narrow_task.on_result = [](YakTask &t, size_t op, int rc) {
        if (op == 0 && rc == 0) {
            const int tiny = 4096;
            setsockopt(t.client()->sock, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny));
        }
    };

    // LUX: four clients to each responder, three exchanges each, and a
    // broadcast both answer.
    std::vector<std::unique_ptr<LuxTask>> luxes;
    std::vector<std::vector<Bytes>> lux_sent;
    for (int i = 0; i < 8; i++) {
        std::vector<Bytes> p = {
            {}, yak_peer::pattern(100 + i, 300 + i), yak_peer::pattern(LUX_MAX_PAYLOAD, 400 + i)};
        lux_sent.push_back(p);
        luxes.push_back(std::make_unique<LuxTask>(
            "LUX #" + std::to_string(i), lux_client_new(i % 2 ? "127.0.0.2" : "127.0.0.1", nullptr),
            static_cast<uint16_t>(0x40 + i), p));
    }
    const Bytes hello = yak_peer::pattern(33, 500);
    LuxTask broadcast("LUX broadcast", lux_client_new("255.255.255.255", nullptr), 0x50, {hello},
                      2);

    // SIGUSR1, the logging switch (installed without SA_RESTART), every
    // millisecond at the loop's thread while it runs. Not under a cross
    // build's emulator, where the signals would interrupt qemu's emulation
    // of the system calls rather than the target's.
    log_open("yak-loop", 0);
    const pthread_t loop_thread = pthread_self();
    const bool emulated = getenv("YAKV2_EMULATOR") != nullptr;
    std::atomic<bool> storming{!emulated};
    std::atomic<long> signals{0};
    std::thread storm([&] {
        while (storming) {
            pthread_kill(loop_thread, SIGUSR1);
            signals++;
            usleep(1000);
        }
    });

    std::vector<Task *> tasks;
    const double silent_start = now_ms();
    silent.abandon_at = silent_start + 300;
    for (YakTask *t : {&stall, &reset, &trickle, &silent, &narrow_task})
        tasks.push_back(t);
    for (size_t i = 0; i < yaks.size(); i++) {
        tasks.push_back(yaks[i].get());
        if (i < luxes.size())
            tasks.push_back(luxes[i].get());
    }
    tasks.push_back(&broadcast);
    for (Task *t : tasks) {
        if (auto *y = dynamic_cast<YakTask *>(t))
            y->begin(*cap_);
        else
            static_cast<LuxTask *>(t)->begin();
    }
    const LoopFigures f = run_loop(tasks, *cap_);
    storming = false;
    storm.join();
    log_close();

    for (size_t i = 0; i < yaks.size(); i++)
        expect_whole(*yaks[i], sent[i]);
    for (size_t i = 0; i < luxes.size(); i++) {
        LuxTask &t = *luxes[i];
        SCOPED_TRACE(t.name);
        EXPECT_FALSE(t.timed_out);
        ASSERT_EQ(t.got.size(), 3u);
        for (size_t k = 0; k < 3; k++)
            EXPECT_EQ(t.got[k], std::vector<Bytes>{lux_sent[i][k]}) << "exchange " << k;
        const std::string from = i % 2 ? "127.0.0.2:20002" : "127.0.0.1:20002";
        EXPECT_EQ(t.senders, std::vector<std::string>(3, from));
        EXPECT_EQ(t.lines, Lines{});
    }
    EXPECT_FALSE(broadcast.timed_out);
    ASSERT_EQ(broadcast.got.size(), 1u);
    EXPECT_EQ(broadcast.got[0], (std::vector<Bytes>{hello, hello}));
    std::sort(broadcast.senders.begin(), broadcast.senders.end());
    EXPECT_EQ(broadcast.senders, (std::vector<std::string>{"127.0.0.1:20002", "127.0.0.2:20002"}));
    EXPECT_EQ(broadcast.lines, Lines{});

    // The faults end as the blocking calls do, with the same lines.
    EXPECT_EQ(stall.results, stall_ref.first);
    EXPECT_EQ(stall.lines, stall_ref.second);
    EXPECT_EQ(stall.client()->timedout, 1);
    EXPECT_EQ(reset.results, reset_ref.first);
    EXPECT_EQ(reset.lines, reset_ref.second);
    EXPECT_EQ(trickle.results, (std::vector<int>{0, 3, 0}));
    EXPECT_TRUE(trickle.replies.at(1) == small);
    EXPECT_EQ(trickle.lines, Lines{});
    // Abandoned by the caller: no result, nothing open, nothing in progress.
    EXPECT_TRUE(silent.abandoned);
    EXPECT_EQ(silent.results, std::vector<int>{});
    EXPECT_EQ(silent.client()->sock, -1);
    pollfd none{0, POLLIN, 0};
    EXPECT_EQ(yak_client_pollfd(silent.client(), &none), -1);
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(silent.lines, Lines{});
    EXPECT_EQ(narrow_task.results, (std::vector<int>{0, static_cast<int>(quarter.size()), 0}));
    EXPECT_TRUE(narrow_task.replies.at(1) == quarter);
    EXPECT_GT(narrow_task.pollout_waits, 0) << "the sends never waited for POLLOUT";
    EXPECT_EQ(narrow_task.lines, Lines{});
    if (!emulated) {
        EXPECT_GT(signals.load(), 0);
    }

    printf("loop: %d YAK conversations (0 B to %zu B), %zu LUX clients and a broadcast, "
           "5 faults; %.0f ms, %ld polls, %ld interrupted by %ld SIGUSR1\n",
           kConversations, big, luxes.size(), f.took_ms, f.polls, f.interrupted, signals.load());
    printf("loop: the 5 ms timer fired %ld times, worst lateness %.2f ms\n", f.ticks,
           f.worst_late_ms);
    printf("loop: trickle %d steps, small buffers %d waits for POLLOUT, stall %zu lines\n",
           trickle.steps, narrow_task.pollout_waits, stall.lines.size());
}

// One operation at a time: a second start while a connect is pending is
// refused with a line, and the pending connect is not disturbed.
TEST_F(EventLoop, StartWhileAnOperationIsPendingIsRefused)
{
    YakClient *c = direct("10.9.7.2", nullptr, YAK_VERSION_1_1);
    ASSERT_NE(c, nullptr);
    cap_->take();
    ASSERT_EQ(yak_client_connect_start(c), YAKV2_PENDING);
    pollfd p{-1, 0, 0};
    EXPECT_EQ(yak_client_pollfd(c, &p), -1); // a connect has no deadline
    EXPECT_GE(p.fd, 0);
    EXPECT_TRUE(p.events & POLLOUT);
    const Bytes one = {1};
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    Bytes room(4);
    client_source_buffer_init(&src, one.data(), 1);
    client_sink_buffer_init(&snk, room.data(), 4);
    EXPECT_EQ(yak_client_request_start(c, 9, &src.base, &snk.base), -1);
    EXPECT_EQ(yak_client_connect_start(c), -1);
    EXPECT_EQ(cap_->take().size(), 2u);
    pollfd q{-1, 0, 0};
    EXPECT_EQ(yak_client_pollfd(c, &q), -1);
    EXPECT_EQ(q.fd, p.fd);
    EXPECT_EQ(yak_client_step(c, 0), YAKV2_PENDING);
    yak_client_disconnect(c);
    EXPECT_EQ(c->sock, -1);
    EXPECT_EQ(cap_->take(), Lines{});
    yak_client_free(c);
}

} // namespace
