// SPDX-License-Identifier: MIT
// One poll() loop on the test's thread driving many YAK conversations and
// LUX exchanges through the step interface, with a periodic timer whose
// lateness is recorded.
//
// Every problem line (error or warning) the library writes during a task's
// step is told to that task: the loop runs one step at a time, and the
// library writes each decorated line to stderr before the call returns, so
// the lines written between two steps belong to the step between them.
// The same capture around a blocking call gives the lines to compare with.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "yakv2/log.h"
#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

namespace loop_test
{

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

inline double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Points the stderr stream at a scratch file while it lives and hands out
// the problem lines written to it since the last call; the rest (info lines,
// hex dumps) is dropped. Only the thread that logs may use it.
class LineCapture
{
  public:
    LineCapture() : file_(scratch()), saved_(stderr)
    {
        if (file_)
            stderr = file_;
    }
    ~LineCapture()
    {
        stderr = saved_;
        if (file_)
            fclose(file_);
    }
    LineCapture(const LineCapture &) = delete;
    LineCapture &operator=(const LineCapture &) = delete;
    bool ok() const { return file_ != nullptr; }

    // The texts of the error and warning lines written since the last call,
    // as syslog has them (colour, name, line number and function taken off).
    Lines take()
    {
        Lines out;
        fflush(file_);
        const long size = ftell(file_);
        if (size <= 0)
            return out;
        std::string text(static_cast<size_t>(size), '\0');
        const ssize_t got = pread(fileno(file_), text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        rewind(file_);
        if (ftruncate(fileno(file_), 0) != 0)
            out.push_back("(the capture file cannot be emptied)");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line.rfind(YAKV2_COLOUR_ERROR, 0) != 0 && line.rfind(YAKV2_COLOUR_WARNING, 0) != 0)
                continue;
            const size_t head = line.find("): ");
            const size_t tail = line.rfind(YAKV2_COLOUR_RESET);
            if (head == std::string::npos || tail == std::string::npos || tail < head + 3) {
                out.push_back(line);
                continue;
            }
            out.push_back(line.substr(head + 3, tail - head - 3));
        }
        return out;
    }

  private:
    // An unnamed file in memory (the sandbox's /dev/shm is a tmpfs).
    static FILE *scratch()
    {
        const int fd = open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        return fd >= 0 ? fdopen(fd, "w+") : tmpfile();
    }
    FILE *file_;
    FILE *saved_;
};

// What the loop drives: something with a descriptor to watch and a step.
class Task
{
  public:
    virtual ~Task() = default;
    // Fills pfd; returns the milliseconds until the task must step anyway
    // (0: now), or -1 for no deadline. Only asked while !done().
    virtual int want(pollfd *pfd) = 0;
    virtual void step(short revents) = 0;
    virtual bool done() const = 0;
    std::string name;
    Lines lines; // problem lines written during its steps
    int steps = 0;
    int pollout_waits = 0; // steps that waited for POLLOUT
};

// One YAK conversation: operations run one after another on one client.
class YakTask : public Task
{
  public:
    struct Op {
        enum Kind { Connect, Request, Disconnect } kind;
        uint16_t opcode = 0;
        Bytes payload = {};
        size_t room = 0; // capacity of the reply buffer
        int timeout = 0; // when set, the client's time-out from this operation on
    };
    YakTask(std::string task_name, YakClient *client, std::vector<Op> ops)
        : client_(client), ops_(std::move(ops))
    {
        name = std::move(task_name);
    }
    ~YakTask() override
    {
        if (client_) {
            if (client_->sock >= 0 || client_->channel)
                yak_client_disconnect(client_);
            yak_client_free(client_);
        }
    }
    YakClient *client() const { return client_; }
    // One result per operation run; replies[i] is what request op i brought.
    std::vector<int> results;
    std::vector<Bytes> replies;
    // Called after each operation that ended, with its index and result.
    std::function<void(YakTask &, size_t, int)> on_result;
    // When set, the loop abandons the operation at this time (ms, now_ms()).
    double abandon_at = 0;
    bool abandoned = false;

    // When set, the first operation waits until this says go (asked each
    // time round the loop).
    std::function<bool()> may_begin;
    // Begun and not yet connected.
    bool connecting() const { return begun_ && results.empty() && !done(); }

    void begin(LineCapture &cap)
    {
        if (may_begin && !may_begin())
            return;
        begun_ = true;
        if (!ops_.empty())
            advance(start_next());
        for (auto &l : cap.take())
            lines.push_back(l);
    }
    int want(pollfd *pfd) override
    {
        if (!begun_) {
            pfd->fd = -1;
            pfd->events = 0;
            return may_begin() ? 0 : 1;
        }
        const int ms = yak_client_pollfd(client_, pfd);
        if (pfd->events & POLLOUT)
            pollout_waits++;
        if (abandon_at > 0) {
            const int left = std::max(0, static_cast<int>(abandon_at - now_ms()));
            return ms < 0 ? left : std::min(ms, left);
        }
        return ms;
    }
    void step(short revents) override
    {
        if (!begun_) {
            if (may_begin()) {
                begun_ = true;
                advance(start_next());
            }
            return;
        }
        steps++;
        if (abandon_at > 0 && now_ms() >= abandon_at && revents == 0) {
            yak_client_disconnect(client_);
            abandoned = true;
            at_ = ops_.size();
            return;
        }
        advance(yak_client_step(client_, revents));
    }
    bool done() const override { return at_ >= ops_.size(); }

  private:
    int start_next()
    {
        const Op &op = ops_[at_];
        if (op.timeout > 0)
            yak_client_set_timeout(client_, op.timeout);
        switch (op.kind) {
        case Op::Connect:
            return yak_client_connect_start(client_);
        case Op::Disconnect:
            return yak_client_disconnect_start(client_);
        case Op::Request:
            reply_.assign(op.room, 0);
            client_source_buffer_init(&src_, op.payload.data(),
                                      static_cast<int>(op.payload.size()));
            client_sink_buffer_init(&snk_, reply_.data(), static_cast<int>(reply_.size()));
            return yak_client_request_start(client_, op.opcode, &src_.base, &snk_.base);
        }
        return -1;
    }
    void advance(int rc)
    {
        while (rc != YAKV2_PENDING && at_ < ops_.size()) {
            results.push_back(rc);
            if (ops_[at_].kind == Op::Request) {
                if (rc >= 0)
                    reply_.resize(static_cast<size_t>(rc));
                replies.push_back(reply_);
            } else {
                replies.emplace_back();
            }
            if (on_result)
                on_result(*this, at_, rc);
            at_++;
            if (at_ < ops_.size())
                rc = start_next();
        }
    }

    YakClient *client_;
    std::vector<Op> ops_;
    bool begun_ = false;
    size_t at_ = 0;
    Bytes reply_;
    ClientSourceBuffer src_;
    ClientSinkBuffer snk_;
};

// The same operations made with the blocking calls, one after another, the
// client freed after; the results in order. What the loop's steps must match.
inline std::vector<int> blocking_results(YakClient *c, const std::vector<YakTask::Op> &ops)
{
    using Op = YakTask::Op;
    std::vector<int> results;
    for (const Op &op : ops) {
        if (op.timeout > 0)
            yak_client_set_timeout(c, op.timeout);
        if (op.kind == Op::Connect) {
            results.push_back(yak_client_connect(c));
        } else if (op.kind == Op::Disconnect) {
            results.push_back(yak_client_disconnect(c));
        } else {
            Bytes reply(op.room);
            ClientSourceBuffer src;
            ClientSinkBuffer snk;
            client_source_buffer_init(&src, op.payload.data(), static_cast<int>(op.payload.size()));
            client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
            results.push_back(yak_client_request(c, op.opcode, &src.base, &snk.base));
        }
    }
    yak_client_free(c);
    return results;
}

// LUX exchanges one after another on one client: each request, then its
// replies (`replies_each` of them, from several responders after a
// broadcast) taken with lux_client_recv_reply_nowait() as they arrive.
class LuxTask : public Task
{
  public:
    LuxTask(std::string task_name, LuxClient *client, uint16_t opcode, std::vector<Bytes> payloads,
            int replies_each = 1, int timeout_ms = 5000)
        : client_(client), opcode_(opcode), payloads_(std::move(payloads)),
          replies_each_(replies_each), timeout_ms_(timeout_ms)
    {
        name = std::move(task_name);
    }
    ~LuxTask() override { lux_client_free(client_); }
    LuxClient *client() const { return client_; }
    // Per request, the payloads of its replies in the order they came, and
    // who sent each ("a.b.c.d:port").
    std::vector<std::vector<Bytes>> got;
    std::vector<std::string> senders;
    int nothing_waiting = 0; // nowait calls that found no datagram (YAKV2_PENDING)
    bool timed_out = false;

    void begin() { send_next(); }
    int want(pollfd *pfd) override
    {
        pfd->fd = client_->sock;
        pfd->events = POLLIN;
        return std::max(0, static_cast<int>(deadline_ - now_ms()));
    }
    void step(short revents) override
    {
        steps++;
        // Asked without a datagram as well: nothing there is nothing done.
        Bytes buf(LUX_MAX_PAYLOAD + 1);
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, buf.data(), static_cast<int>(buf.size()));
        const int n = lux_client_recv_reply_nowait(client_, opcode_, &snk.base);
        if (n == YAKV2_PENDING) {
            nothing_waiting++;
            if (!(revents & POLLIN) && now_ms() >= deadline_) {
                timed_out = true;
                at_ = payloads_.size();
            }
            return;
        }
        buf.resize(n >= 0 ? static_cast<size_t>(n) : 0);
        got.back().push_back(n >= 0 ? buf : Bytes{0xde, 0xad});
        sockaddr_in a{};
        memcpy(&a, &client_->packet.addr, sizeof(a));
        char from[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &a.sin_addr, from, sizeof(from));
        senders.push_back(std::string(from) + ":" + std::to_string(ntohs(a.sin_port)));
        if (static_cast<int>(got.back().size()) == replies_each_) {
            at_++;
            if (at_ < payloads_.size())
                send_next();
        }
    }
    bool done() const override { return at_ >= payloads_.size(); }

  private:
    void send_next()
    {
        ClientSourceBuffer src;
        const Bytes &p = payloads_[at_];
        client_source_buffer_init(&src, p.data(), static_cast<int>(p.size()));
        got.emplace_back();
        if (lux_client_send_request(client_, opcode_, &src.base) != 0) {
            got.back().push_back({0xbe, 0xef});
            at_++;
            return;
        }
        deadline_ = now_ms() + timeout_ms_;
    }
    LuxClient *client_;
    uint16_t opcode_;
    std::vector<Bytes> payloads_;
    int replies_each_;
    int timeout_ms_;
    size_t at_ = 0;
    double deadline_ = 0;
};

// The peer's handler of the loop tests: an echo, except that an empty
// request (which an empty reply would fail) is answered with 32 bytes.
inline Bytes answer_to(const Bytes &request)
{
    if (!request.empty())
        return request;
    Bytes b(32);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(0xa0 + i);
    return b;
}

// Keeps syslog to the warning and error lines while it lives: the info
// lines (every byte sent or received, hex-dumped) are dropped by syslog()
// without a system call, so a large transfer costs what its stderr lines
// cost. The lines the loop reads are the stderr ones, all of them.
class ProblemsOnlyToSyslog
{
  public:
    ProblemsOnlyToSyslog() : saved_(setlogmask(LOG_UPTO(LOG_WARNING))) {}
    ~ProblemsOnlyToSyslog() { setlogmask(saved_); }

  private:
    int saved_;
};

// The logging of a test that runs many large transfers and reads no line:
// a real syslog socket at /dev/log taking problems only, opened by glibc
// before the test counts descriptors, and the stderr stream silenced.
class QuietLogs
{
  public:
    QuietLogs() : syslog_("/dev/log", false)
    {
        syslog(LOG_WARNING, "quiet test"); // glibc keeps its socket from the first line on
    }

  private:
    yakv2_test::SyslogListener syslog_;
    ProblemsOnlyToSyslog problems_only_;
    yakv2_test::QuietStderr quiet_;
};

// A conversation of connect, two requests and disconnect that met no
// fault: every result, both replies byte for byte, no line, and no
// operation left in progress.
inline void expect_whole(const YakTask &t, const std::vector<Bytes> &sent)
{
    SCOPED_TRACE(t.name);
    const Bytes a = answer_to(sent[0]), b = answer_to(sent[1]);
    EXPECT_EQ(t.results,
              (std::vector<int>{0, static_cast<int>(a.size()), static_cast<int>(b.size()), 0}));
    ASSERT_EQ(t.replies.size(), 4u);
    EXPECT_TRUE(t.replies[1] == a);
    EXPECT_TRUE(t.replies[2] == b);
    EXPECT_EQ(t.lines, Lines{});
    pollfd none{0, POLLIN, 0};
    EXPECT_EQ(yak_client_pollfd(t.client(), &none), -1);
    EXPECT_EQ(none.fd, -1);
}

struct LoopFigures {
    double worst_late_ms = 0; // of the timer
    long ticks = 0;
    long interrupted = 0; // poll() calls that ended with EINTR
    long polls = 0;
    double took_ms = 0;
};

// Runs every task to its end from one poll() loop, with a timer due every
// `period_ms`; gives up (failing the test) after `limit_ms`.
inline LoopFigures run_loop(std::vector<Task *> tasks, LineCapture &cap, double period_ms = 5,
                            double limit_ms = 60000)
{
    LoopFigures f;
    const double start = now_ms();
    double due = start + period_ms;
    std::vector<pollfd> pfds;
    std::vector<Task *> who;
    for (;;) {
        pfds.clear();
        who.clear();
        double wait = due - now_ms();
        for (Task *t : tasks) {
            if (t->done())
                continue;
            pollfd p{-1, 0, 0};
            const int ms = t->want(&p);
            if (ms >= 0 && ms < wait)
                wait = ms;
            pfds.push_back(p);
            who.push_back(t);
        }
        if (who.empty())
            break;
        if (now_ms() - start > limit_ms) {
            ADD_FAILURE() << "the loop did not end within " << limit_ms << " ms";
            break;
        }
        f.polls++;
        const double ns = std::max(0.0, wait) * 1e6;
        const timespec ts = {static_cast<time_t>(ns / 1e9), static_cast<long>(fmod(ns, 1e9))};
        const int ready = ppoll(pfds.data(), pfds.size(), &ts, nullptr);
        if (ready < 0 && errno == EINTR)
            f.interrupted++;
        // The timer is served between any two steps, as an event library
        // runs its timers between callbacks.
        auto timer = [&] {
            const double t = now_ms();
            if (t < due)
                return;
            f.worst_late_ms = std::max(f.worst_late_ms, t - due);
            f.ticks++;
            while (due <= t)
                due += period_ms;
        };
        timer();
        for (size_t k = 0; k < who.size(); k++) {
            Task *task = who[k];
            const short revents = ready > 0 ? pfds[k].revents : 0;
            pollfd again{-1, 0, 0};
            if (revents == 0 && task->want(&again) != 0)
                continue;
            task->step(revents);
            for (auto &l : cap.take())
                task->lines.push_back(l);
            timer();
        }
    }
    f.took_ms = now_ms() - start;
    return f;
}

// Runs one blocking call and hands back its result and problem lines.
template <typename F> std::pair<int, Lines> blocking(LineCapture &cap, F call)
{
    cap.take();
    const int rc = call();
    return {rc, cap.take()};
}

} // namespace loop_test
