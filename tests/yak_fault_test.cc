// SPDX-License-Identifier: MIT
// The client under bad conditions: a peer that vanishes or stalls, signals,
// high descriptors, and many short conversations.
#include <fcntl.h>
#include <poll.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "valgrind.h"
#include "yak_ending_handler.h"
#include "yak_fixture.h"
#include "yak_fork_child.h"
#include "yakv2/log.h"

namespace
{

using yak_peer::Fault;
using yak_peer::FaultKind;
using yak_test::Bytes;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The peer's address, 127.0.0.1:20002.
sockaddr_in peer_address()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20002);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A bare listener on the peer's address, for peers the reference peer
// cannot play; a receive buffer of `rcvbuf` bytes when not 0. -1 on failure.
int raw_listener(int backlog, int rcvbuf = 0)
{
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (rcvbuf)
        setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    const sockaddr_in a = peer_address();
    if (bind(lfd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(lfd, backlog) != 0) {
        close(lfd);
        return -1;
    }
    return lfd;
}

class Faults : public yak_test::YakTest
{
};

TEST_F(Faults, PeerClosingMidPacketFailsAtOnce)
{
    ASSERT_EQ(connect(), 0);
    peer_->set_handler(yak_peer::reply_of_size(5000));
    peer_->set_fault({FaultKind::close_mid_packet, 9, 0, 0});
    Bytes reply;
    const auto start = Clock::now();
    EXPECT_EQ(request(9, {1}, reply, 5000), -1);
    EXPECT_LT(seconds_since(start), 2.0); // the time-out is 20 s
    EXPECT_TRUE(logged_in_order(
        {"Error: Peer closed the connection with 2518 of 5020 bytes still due",
         "Error: Received bussiness packet error.", "Error: yak_client_recv_packet return -1"}));
    EXPECT_EQ(client_->timedout, 0);
}

TEST_F(Faults, StalledPeerTimesOutAfterTheClientsTimeout)
{
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(yak_client_set_timeout(client_, 1), 0);
    peer_->set_fault({FaultKind::stall, 9, 0, 0});
    Bytes reply;
    const auto start = Clock::now();
    EXPECT_EQ(request(9, {1}, reply, 16), -1);
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(logged_in_order({"Error: Receiving YAK packet exceeded timeout",
                                 "Error: yak_client_recv_packet return -1"}));
    EXPECT_EQ(client_->timedout, 1);
}

// Waits that end otherwise than by the peer's answer.
//  - A stop and continue (Ctrl-Z then fg, a debugger, a supervisor) longer
//    than the time-out while the answer arrives: no handler runs, and the
//    answer waiting after the continue is taken, as if the wait had gone on.
//  - A peer that takes nothing (its window and the client's send buffer
//    full) while the client sends: the send fails after the time-out with
//    its own line, instead of blocking for ever.
// The client runs in a child process, which the test stops and kills if
// it has not ended in ten seconds.
class Waits : public yak_test::YakTest
{
  protected:
    // Runs `body` (the client's side; true: as expected) in a child; the
    // parent does `meanwhile` with the child's pid once the child has
    // written a byte to `ready`. Returns 0 when the body returned true, 1
    // when false, 99 when it had not ended in ten seconds. The verdict comes
    // through the pipe, not the exit status, which valgrind takes for its
    // own (the child exits without the parent's destructors).
    int in_child(const std::function<bool(int ready)> &body,
                 const std::function<void(pid_t)> &meanwhile)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const char verdict = body(ready[1]) ? '0' : '1';
            (void)!write(ready[1], &verdict, 1);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        if (read(ready[0], &byte, 1) == 1 && byte == 'r')
            meanwhile(pid);
        pollfd pfd = {ready[0], POLLIN, 0};
        const bool ended =
            byte != 'r' || (poll(&pfd, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1);
        close(ready[0]);
        if (!ended)
            kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return !ended ? 99 : byte == '0' ? 0 : 1;
    }
};

TEST_F(Waits, StopLongerThanTheTimeOutKeepsTheAnswerThatArrived)
{
    const Bytes answer = yak_peer::pattern(3000, 5);
    // The answer comes 300 ms after the request, while the client is stopped.
    peer_->set_handler([&](const yak_peer::Request &) {
        usleep(300000);
        return yak_peer::Answer(answer);
    });
    const int status = in_child(
        [&](int ready) {
            if (connect() != 0 || yak_client_set_timeout(client_, 1) != 0)
                return false;
            (void)!write(ready, "r", 1);
            Bytes reply;
            return request(9, {1, 2, 3}, reply, answer.size()) == static_cast<int>(answer.size()) &&
                   reply == answer;
        },
        [](pid_t pid) {
            usleep(100000);
            kill(pid, SIGSTOP);
            usleep(1600000);
            kill(pid, SIGCONT);
        });
    EXPECT_EQ(status, 0);
}

TEST_F(Waits, SendToAPeerThatTakesNothingFailsAfterTheTimeOut)
{
    // A listener that associates (YAKv1.0: no token), then reads nothing.
    peer_.reset();
    const int small = 1024;
    const int lfd = raw_listener(4, small);
    ASSERT_GE(lfd, 0);
    std::atomic<bool> over{false};
    std::thread deaf([&] {
        const int fd = accept(lfd, nullptr, nullptr);
        uint8_t got[4];
        const uint8_t response[4] = {1, 1, YAK_CODE_ASSOC_RESPONSE, 0};
        if (fd >= 0 && recv(fd, got, 4, MSG_WAITALL) == 4 && send(fd, response, 4, 0) == 4)
            (void)recv(fd, got, 4, MSG_WAITALL);
        for (int i = 0; i < 1200 && !over; i++)
            usleep(10000);
        if (fd >= 0)
            close(fd);
    });
    const int status = in_child(
        [&](int ready) {
            if (connect(YAK_VERSION_1_0) != 0 || yak_client_set_timeout(client_, 1) != 0)
                return false;
            setsockopt(client_->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            (void)!write(ready, "r", 1);
            Bytes reply;
            return request(9, Bytes(YAK_MAX_PAYLOAD, 0x5a), reply, 16) == -1;
        },
        [](pid_t) {});
    over = true;
    deaf.join();
    close(lfd);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged_in_order({"Error(Resource temporarily unavailable): send",
                                 "Error: yak_client_send_packet return -1"}));
}

TEST_F(Faults, SendToAClosedPeerFailsWithoutSigpipe)
{
    // A listener that resets every connection it accepts.
    peer_.reset();
    const int lfd = raw_listener(4);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(client_->connect(client_), 0);
    const int fd = accept(lfd, nullptr, nullptr);
    const linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
    close(lfd);
    usleep(50000);
    // SIGPIPE keeps its default action: raising it would end this process.
    const uint8_t bytes[4] = {1, 1, 6, 0};
    int failures = 0;
    for (int i = 0; i < 3; i++)
        failures += client_->send(client_, bytes, sizeof(bytes)) < 0;
    EXPECT_EQ(failures, 3);
    EXPECT_TRUE(syslog_->wait_for("Error(Broken pipe): send"));
}

// SIGUSR1 is the logging module's switch, installed without SA_RESTART, so
// it interrupts the client's waits and transfers.
class SignalStorm : public yak_test::YakTest
{
  protected:
    SignalStorm() : YakTest(false) {}
};

TEST_F(SignalStorm, FourMebibyteTransferCompletesUnderSigusr1EveryMillisecond)
{
    log_open("yak-storm", 0);
    ASSERT_EQ(connect(), 0);
    const Bytes payload = yak_peer::pattern(yakv2_test::large_transfer(4u << 20), 21);
    const pthread_t me = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread storm([&] {
        while (!done) {
            pthread_kill(me, SIGUSR1);
            sent++;
            usleep(1000);
        }
    });
    // Control: under this storm a wait on this thread really is interrupted.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pollfd idle = {pipefd[0], POLLIN, 0};
    const int waited = poll(&idle, 1, 1000);
    const int wait_errno = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    // However fast the transfers, they run under a hundred signals or more.
    Bytes reply;
    int n = 0, transfers = 0;
    bool intact = true;
    do {
        n = request(0x77, payload, reply, payload.size());
        intact = intact && reply == payload;
        transfers++;
    } while (n == static_cast<int>(payload.size()) && sent.load() <= 100 && transfers < 1000);
    done = true;
    storm.join();
    log_close();
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(wait_errno, EINTR);
    EXPECT_EQ(n, static_cast<int>(payload.size()));
    EXPECT_TRUE(intact);
    EXPECT_GT(sent.load(), 100);
}

// Abandoning an operation begun with a _start call: yak_client_disconnect
// closes the transport at once and sends nothing (no disassociation); a
// request's source and sink are closed; the client is idle again.
class Abandoning : public yak_test::YakTest
{
};

TEST_F(Abandoning, DisconnectDuringARequestClosesAtOnceAndSendsNothing)
{
    ASSERT_EQ(connect(), 0);
    peer_->set_fault({FaultKind::stall, 9, 0, 0}); // never answers
    // Both ends of the connection; the sink's file is opened after this.
    const int fds = yakv2_test::open_fds();
    const Bytes payload = yak_peer::pattern(3 * YAK_MAX_PAYLOAD, 3);
    ClientSourceBuffer src;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    ClientSinkFile snk;
    client_sink_file_init(&snk, "/tmp/yak-abandoned-reply");
    ASSERT_EQ(yak_client_request_start(client_, 9, &src.base, &snk.base), YAKV2_PENDING);
    pollfd pfd;
    EXPECT_GT(yak_client_pollfd(client_, &pfd), 0);
    EXPECT_EQ(pfd.fd, client_->sock);
    EXPECT_EQ(pfd.events, POLLIN);
    // One operation at a time, in either form.
    ClientSource none;
    ClientSink nowhere;
    client_source_dummy_init(&none);
    client_sink_dummy_init(&nowhere);
    EXPECT_EQ(yak_client_request_start(client_, 9, &none, &nowhere), -1);
    EXPECT_EQ(yak_client_request(client_, 9, &none, &nowhere), -1);
    EXPECT_EQ(yak_client_step(client_, 0), YAKV2_PENDING);

    EXPECT_EQ(yak_client_disconnect(client_), 0);
    EXPECT_EQ(client_->sock, -1);
    EXPECT_EQ(yak_client_pollfd(client_, &pfd), -1);
    EXPECT_EQ(pfd.fd, -1);
    EXPECT_EQ(yak_client_step(client_, 0), -1);
    EXPECT_TRUE(peer_->wait_idle());
    EXPECT_EQ(yakv2_test::open_fds(), fds - 2); // the sink's file closed too
    const std::vector<uint8_t> controls = peer_->controls();
    EXPECT_EQ(std::count(controls.begin(), controls.end(), YAK_CODE_DISASSOC), 0);
    EXPECT_TRUE(
        logged_in_order({"Error: yak_client_request_start: another operation is in progress",
                         "Error: yak_client_request: another operation is in progress",
                         "Error: yak_client_step: no operation in progress"}));
    unlink("/tmp/yak-abandoned-reply");
    // The client connects and carries a request again.
    ASSERT_EQ(connect(), 0);
    Bytes reply;
    EXPECT_EQ(request(9, {1, 2}, reply, 16), 2);
}

TEST_F(Abandoning, ConnectThatNeverEndsIsAbandonedByFree)
{
    // A listener whose backlog is full drops further SYNs: connects to it
    // stay under way, as to a silent host.
    peer_.reset();
    const int lfd = raw_listener(0);
    ASSERT_GE(lfd, 0);
    const sockaddr_in a = peer_address();
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(f, reinterpret_cast<const sockaddr *>(&a), sizeof(a));
        fillers.push_back(f);
    }
    usleep(100000);
    const int fds = yakv2_test::open_fds();
    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    ASSERT_EQ(yak_client_connect_start(c), YAKV2_PENDING);
    pollfd pfd;
    EXPECT_EQ(yak_client_pollfd(c, &pfd), -1); // a connect has no deadline
    EXPECT_EQ(pfd.fd, c->sock);
    EXPECT_EQ(pfd.events, POLLOUT);
    EXPECT_EQ(poll(&pfd, 1, 200), 0);
    EXPECT_EQ(yak_client_step(c, 0), YAKV2_PENDING);
    yak_client_free(c);
    EXPECT_EQ(yakv2_test::open_fds(), fds);
    for (int f : fillers)
        close(f);
    close(lfd);
}

// A log handler that ends its own client from inside that client's
// operation, blocking or driven by steps: the operation stops where it
// stands, the peer gets nothing more, and the call returns -1 once the
// transport is closed (and, for a free, the client released). Both paths
// stop at the same place, with the same problem lines. Each row names the
// line the handler acts on.
class HandlerEndsItsClient : public yak_test::YakTest
{
};

TEST_F(HandlerEndsItsClient, OperationStopsAndTheCallReturnsTheAbandonedResult)
{
    using namespace yak_reentry_test;
    struct Row : Trigger {
        std::vector<uint8_t> new_controls; // what the peer receives of the operation
        int new_requests;                  // -1: not counted
    };
    const Row rows[] = {
        {{"the reply's wait times out", Op::Request, "Error: Receiving YAK packet exceeded timeout",
          false},
         {},
         -1},
        {{"the association's answer arrives", Op::Connect, "Info: yak_client_recv_direct", true},
         {YAK_CODE_ASSOC_REQUEST},
         0},
        {{"the request's first packet is about to go", Op::Request, "Info: yak_client_send_direct",
          true},
         {},
         0},
    };
    for_each_run(rows, [this](const Row &row, bool steps, bool free_it,
                              std::vector<std::string>(&blocking)[2]) {
        ASSERT_TRUE(peer_->wait_idle()); // the last row's connection is gone
        peer_->clear();
        const int fds = yakv2_test::open_fds();
        YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        const Received before =
            expect_stopped(c, *peer_, row.op, steps, row.trigger, row.info, free_it, blocking);
        if (!free_it) {
            EXPECT_EQ(c->sock, -1);
        }
        EXPECT_TRUE(peer_->wait_idle());
        if (free_it) {
            EXPECT_EQ(yakv2_test::open_fds(), fds); // the socket went with it
        }
        const std::vector<uint8_t> controls = peer_->controls();
        EXPECT_EQ(std::vector<uint8_t>(controls.begin() + static_cast<long>(before.controls),
                                       controls.end()),
                  row.new_controls);
        if (row.new_requests >= 0) {
            EXPECT_EQ(peer_->requests().size(),
                      before.requests + static_cast<size_t>(row.new_requests));
        }
        if (!free_it)
            expect_usable_again(c, *peer_);
    });
}

TEST_F(Faults, ForkedChildEndingItsCopyLeavesTheParentsConversationAlone)
{
    yak_fork_test::expect_parent_unharmed(yak_test::new_v11_client, *peer_);
}

TEST_F(Faults, DescriptorsAbove1024Work)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit old = lim;
    if (lim.rlim_max < 4096)
        GTEST_SKIP() << "the descriptor limit " << lim.rlim_max << " is below 4096";
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    // Whatever happens below, the fillers are closed and the limit restored.
    struct Fillers {
        rlimit old;
        std::vector<int> fds;
        ~Fillers()
        {
            for (int fd : fds)
                close(fd);
            setrlimit(RLIMIT_NOFILE, &old);
        }
    } fillers{old, {}};
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.fds.push_back(fd);
        if (fd >= 1100)
            break;
    }
    ASSERT_EQ(connect(), 0);
    EXPECT_GE(client_->sock, 1024);
    ASSERT_EQ(yak_client_set_timeout(client_, 1), 0);
    Bytes reply;
    EXPECT_EQ(request(3, yak_peer::pattern(9000), reply, 9000), 9000);
    EXPECT_TRUE(reply == yak_peer::pattern(9000));
    // The time-out still works on such a descriptor.
    peer_->set_fault({FaultKind::stall, 3, 0, 0});
    EXPECT_EQ(request(3, {1}, reply, 1), -1);
    EXPECT_EQ(client_->timedout, 1);
    yak_client_disconnect(client_);
    peer_->wait_idle();
}

class Cycles : public yak_test::YakTest
{
  protected:
    Cycles() : YakTest(false) {}
};

TEST_F(Cycles, ThousandConversationsLeaveNoDescriptorOrMemoryBehind)
{
    peer_.reset();
    yak_peer::Options o;
    o.record = false;
    o.handler = yak_peer::reply_of_size(64);
    peer_ = std::make_unique<yak_peer::Peer>(o);
    ASSERT_TRUE(peer_->start());
    const Bytes payload = yak_peer::pattern(100);
    auto cycle = [&] {
        ASSERT_EQ(connect(), 0);
        Bytes reply;
        ASSERT_EQ(request(5, payload, reply, 64), 64);
        ASSERT_EQ(yak_client_disconnect(client_), 0);
    };
    for (int i = 0; i < 20; i++)
        cycle();
    ASSERT_TRUE(peer_->wait_idle());
    const int fds = yakv2_test::open_fds();
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 1000; i++) {
        cycle();
        if (HasFatalFailure())
            return;
    }
    ASSERT_TRUE(peer_->wait_idle());
    EXPECT_EQ(yakv2_test::open_fds(), fds);
    // The peer's threads come and go; the client itself keeps nothing.
    EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
    EXPECT_EQ(peer_->connections(), 1020);
}

} // namespace
