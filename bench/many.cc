// SPDX-License-Identifier: MIT
// Many conversations from one thread on epoll: the library's step interface
// beside the plain non-blocking client (bench/plain_nonblocking.c), each
// conversation making one request after another against a peer that answers
// every packet `delay` ms late (bench/slow_peer.c). For each count of
// conversations and each round, the two run one after the other on the same
// pinned CPU against a fresh peer on another; the figures are the medians.
//
//   yakv2-many [--conversations 1000,4000,10000] [--delay MS] [--seconds S]
//              [--warmup S] [--rounds N] [--payload BYTES]
//              [--cpu N|none] [--peer-cpu N|none] [--port PORT] [--rate R]
//
// --rate: offer both sides the same load, R requests/s in all: each
// conversation starts a request at most once every N/R seconds. Without it
// each starts its next request as soon as the last one is answered, and a
// side that keeps up makes more requests/s than one that does not (at 4,000
// conversations the library's CPU can be busy while the plain client's is
// not); with it both run at R as long as neither is busy, and CPU a request
// is compared at one rate.
// --port: against a peer already listening on 127.0.0.1:PORT (yak-peer, for
// bench/python_aio.py), the library's side only. What is counted:
// - CPU per request: the process's CPU time (user and system; the client is
//   one thread) over the requests completed in the measured window, after a
//   warm-up in which every conversation is already going;
// - heap per conversation: malloc's bytes in use (mallinfo2) from before the
//   clients are made to when all are connected, over their count;
// - epoll_ctl calls per request in the window: a loop that registers each
//   descriptor once and changes it only when its events change.
// A second table tells the two sides' CPU apart: each side's requests/s, its
// loop's epoll_wait calls a request, its CPU a request in user space and in
// the kernel (getrusage: the split is sampled at the tick, so it means
// something only over windows of seconds at a busy CPU), and how busy the
// client's and the peer's CPUs were in the window (the peer's from /proc, in
// clock ticks). A side that is not busy waits more often for fewer events;
// the library's own work is in the user column, most of the kernel's is the
// same system calls on both sides.
//
// Under `valgrind --tool=callgrind --collect-atstart=no` only the measured
// windows are collected, each dumped on its own with a name that says the
// side, the conversations and the requests completed in it, e.g.
// "lib-1000-requests-36352": the instructions (and, with --cache-sim=yes,
// the cache misses) of a request, the loop around the client included,
// repeatable whatever the machine's load.
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "cpus.h"
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif
#include "plain.h"
#include "yakv2/log.h"
#include "yakv2/yak/client.h"

namespace
{

[[noreturn]] void die(const char *what)
{
    printf("yakv2-many: %s: %s\n", what, strerror(errno));
    exit(1);
}

double clock_s(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
    std::vector<size_t> counts = {1000, 4000, 10000};
    int delay_ms = 20;
    double seconds = 2.0;
    double warmup = 0.5;
    int rounds = 3;
    uint32_t payload = 64;
    int cpu = -2;
    int peer_cpu = -2;
    int port = 0;
    double rate = 0;
};

// What one side (library or plain) does for conversation i.
struct Side {
    virtual ~Side() = default;
    virtual long start_connect(size_t i) = 0;
    virtual long start_request(size_t i) = 0;
    virtual long step(size_t i, short revents) = 0;
    // The descriptor and events the operation in progress waits for.
    virtual void want(size_t i, int &fd, short &events) = 0;
    virtual void close_all() = 0;
    virtual bool reply_ok(size_t i, long rc) = 0;
};

// The request every conversation sends, and each one's reply buffer: an
// echo, or for an empty request the plain peer's (and yak-peer --size 32's)
// reply of 32 bytes.
struct Payloads {
    std::vector<uint8_t> request;
    std::vector<std::vector<uint8_t>> replies;
    Payloads(size_t count, uint32_t size)
        : request(size), replies(count, std::vector<uint8_t>(size ? size : PLAIN_YAK_EMPTY_REPLY))
    {
        for (uint32_t k = 0; k < size; k++)
            request[k] = static_cast<uint8_t>(k * 7 + 3);
    }
    bool check(size_t i, long rc)
    {
        return rc == static_cast<long>(replies[i].size()) &&
               memcmp(replies[i].data(), request.data(), request.size()) == 0;
    }
};

// The library's side learns what each conversation waits on from the watch
// hook, which the client calls only when that changes: then it reads two
// fields, as the plain side reads its record's. Neither side asks the time
// (yak_client_pollfd would, for the deadline the loop does not use).
struct LibSide : Side {
    struct Watched {
        int fd = -1;
        short events = 0;
    };
    std::vector<YakClient *> c;
    std::vector<Watched> watched;
    // Memory endpoints keep no state between requests: the one request is
    // one source for every conversation, as the plain side sends one
    // buffer, and each conversation's sink is made once, as its reply
    // buffer is.
    ClientSourceBuffer src;
    std::vector<ClientSinkBuffer> snk;
    Payloads &data;
    std::string port;
    LibSide(size_t n, Payloads &d, int p)
        : c(n), watched(n), snk(n), data(d), port(std::to_string(p))
    {
        client_source_buffer_init(&src, data.request.data(), static_cast<int>(data.request.size()));
    }
    static void told(void *ctx, int fd, short events)
    {
        Watched *w = static_cast<Watched *>(ctx);
        w->fd = fd;
        w->events = events;
    }
    long start_connect(size_t i) override
    {
        c[i] = yak_client_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
        if (!c[i])
            return -1;
        c[i]->version = YAK_VERSION_1_1;
        client_sink_buffer_init(&snk[i], data.replies[i].data(),
                                static_cast<int>(data.replies[i].size()));
        if (yak_client_set_watch(c[i], told, &watched[i]) < 0)
            return -1;
        return yak_client_connect_start(c[i]);
    }
    long start_request(size_t i) override
    {
        return yak_client_request_start(c[i], 0x10, &src.base, &snk[i].base);
    }
    long step(size_t i, short revents) override { return yak_client_step(c[i], revents); }
    void want(size_t i, int &fd, short &events) override
    {
        fd = watched[i].fd;
        events = watched[i].events;
    }
    void close_all() override
    {
        for (YakClient *y : c) {
            if (y) {
                yak_client_disconnect(y);
                yak_client_free(y);
            }
        }
    }
    bool reply_ok(size_t i, long rc) override { return data.check(i, rc); }
};

struct PlainSide : Side {
    std::vector<PlainConv *> c;
    Payloads &data;
    int port;
    PlainSide(size_t n, Payloads &d, int p) : c(n), data(d), port(p) {}
    long start_connect(size_t i) override
    {
        c[i] = static_cast<PlainConv *>(malloc(sizeof(PlainConv)));
        return c[i] ? plain_conv_connect(c[i], port) : -1;
    }
    long start_request(size_t i) override
    {
        return plain_conv_request(
            c[i], 0x10, data.request.data(), static_cast<uint32_t>(data.request.size()),
            data.replies[i].data(), static_cast<uint32_t>(data.replies[i].size()));
    }
    long step(size_t i, short revents) override { return plain_conv_step(c[i], revents); }
    void want(size_t i, int &fd, short &events) override
    {
        fd = c[i]->fd;
        events = c[i]->events;
    }
    void close_all() override
    {
        for (PlainConv *p : c) {
            if (p) {
                plain_conv_close(p);
                free(p);
            }
        }
    }
    bool reply_ok(size_t i, long rc) override { return data.check(i, rc); }
};

// What a conversation's done() returns when it starts nothing more, and
// when its next request waits for its turn under --rate (Loop::later).
constexpr long kNone = LONG_MIN;
constexpr long kLater = LONG_MIN + 1;

struct Figures {
    double rps = 0;
    double cpu_us = 0;
    double heap = 0;
    double ctl_per_request = 0;
    // Why two sides' CPU a request differ: the loop's waits a request (the
    // fewer, the more each wait returns), the client's CPU a request in user
    // space and in the kernel, and how busy the client and the peer were in
    // the window.
    double waits_per_request = 0;
    double user_us = 0;
    double system_us = 0;
    double busy = 0;
    double peer_busy = 0;
};

// One epoll loop over all conversations of one side.
class Loop
{
  public:
    Loop(Side &side, size_t n, bool plain) : side_(side), reg_(n), plain_(plain)
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0)
            die("epoll_create1");
    }
    ~Loop() { close(ep_); }

    // Keeps conversation i registered for what it waits for now.
    void watch(size_t i)
    {
        int fd;
        short events;
        side_.want(i, fd, events);
        Reg &r = reg_[i];
        if (fd == r.fd && static_cast<uint32_t>(events) == r.events)
            return;
        epoll_event ev = {};
        ev.events = static_cast<uint32_t>(events);
        ev.data.u64 = i;
        if (r.fd >= 0 && r.fd != fd)
            (void)epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
        const int op = r.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(ep_, op, fd, &ev) < 0)
            die("epoll_ctl");
        ctl_++;
        r.fd = fd;
        r.events = ev.events;
    }
    bool pending(long rc) const { return plain_ ? rc == PLAIN_PENDING : rc == YAKV2_PENDING; }
    // The time read after the last epoll_wait: requests are paced by it, so
    // pacing asks the clock no more often than the loop already does.
    double now() const { return now_; }
    // Conversation i starts its next request at `at` (later than now): every
    // conversation waits the same period, so the queue stays in time order.
    void later(size_t i, double at) { later_.push_back({at, i}); }

    // Steps whatever is ready; `done(i, rc)` gets each result and returns
    // what the next operation's start returned, or kNone.
    template <typename Done> void run_until(double until, size_t &busy, Done done)
    {
        epoll_event ev[512];
        auto settle = [&](size_t i, long rc) {
            while (!pending(rc)) {
                rc = done(i, rc);
                if (rc == kNone) {
                    busy--;
                    return;
                }
                if (rc == kLater)
                    return;
            }
            watch(i);
        };
        now_ = clock_s(CLOCK_MONOTONIC);
        while (busy > 0) {
            while (!later_.empty() && later_.front().first <= now_) {
                const size_t i = later_.front().second;
                later_.pop_front();
                settle(i, side_.start_request(i));
            }
            double left = until > 0 ? until - now_ : 1.0;
            if (until > 0 && left <= 0)
                return;
            if (!later_.empty())
                left = std::min(left, later_.front().first - now_);
            // Rounded up to the millisecond: a wait of 0 would spin.
            const int n = epoll_wait(ep_, ev, 512, std::max(1, int(left * 1000 + 0.999)));
            if (n < 0 && errno != EINTR)
                die("epoll_wait");
            waits_++;
            now_ = clock_s(CLOCK_MONOTONIC);
            for (int k = 0; k < n; k++) {
                const size_t i = ev[k].data.u64;
                settle(i, side_.step(i, static_cast<short>(ev[k].events)));
            }
        }
    }
    long ctl() const { return ctl_; }
    long waits() const { return waits_; }

  private:
    struct Reg {
        int fd = -1;
        uint32_t events = 0;
    };
    Side &side_;
    std::vector<Reg> reg_;
    bool plain_;
    int ep_;
    long ctl_ = 0;
    long waits_ = 0;
    double now_ = 0;
    std::deque<std::pair<double, size_t>> later_;
};

// CPU seconds (user, and user plus system) of this process, or of another
// from /proc (pid > 0; tick resolution, enough over a window of seconds).
void cpu_of(pid_t pid, double &user, double &total)
{
    user = total = 0;
    if (pid <= 0) {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        user = static_cast<double>(ru.ru_utime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
        total = user + static_cast<double>(ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
        return;
    }
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    const size_t got = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[got] = 0;
    // Fields 14 and 15 (utime, stime) follow the command's closing parenthesis.
    const char *p = strrchr(buf, ')');
    unsigned long ut = 0, st = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    user = static_cast<double>(ut) / hz;
    total = static_cast<double>(ut + st) / hz;
}

Figures measure(Side &side, size_t n, const Options &o, bool plain, pid_t peer)
{
    Loop loop(side, n, plain);
    long failures = 0;
    const size_t heap0 = mallinfo2().uordblks;
    // Connected in waves, so that the peer's backlog is never full.
    size_t next = 0, busy = 0;
    auto connected = [&](size_t, long rc) -> long {
        failures += rc != 0;
        if (next < n) {
            const long r = side.start_connect(next);
            if (loop.pending(r)) {
                loop.watch(next++);
                busy++; // counted down by the caller as this one ends
                return kNone;
            }
            next++;
            return r;
        }
        return kNone;
    };
    for (; next < n && busy < 256; next++) {
        const long rc = side.start_connect(next);
        if (!loop.pending(rc)) {
            failures += rc != 0;
            continue;
        }
        loop.watch(next);
        busy++;
    }
    loop.run_until(0, busy, connected);
    if (failures || next < n) {
        printf("yakv2-many: %ld connects failed\n", failures);
        exit(1);
    }
    Figures f;
    f.heap = static_cast<double>(mallinfo2().uordblks - heap0) / static_cast<double>(n);

    bool counting = false, starting = true;
    long done = 0;
    // Under --rate each conversation starts a request at most once a period,
    // so that both sides are offered the same load.
    const double period = o.rate > 0 ? static_cast<double>(n) / o.rate : 0;
    std::vector<double> started(n, 0);
    auto finished = [&](size_t i, long rc) -> long {
        if (!side.reply_ok(i, rc))
            failures++;
        done += counting;
        if (!starting)
            return kNone;
        if (period > 0) {
            const double at = started[i] + period;
            if (at > loop.now()) {
                started[i] = at;
                loop.later(i, at);
                return kLater;
            }
            started[i] = loop.now();
        }
        return side.start_request(i);
    };
    busy = 0;
    const double first = clock_s(CLOCK_MONOTONIC);
    for (size_t i = 0; i < n; i++) {
        // Spread over one period, so that the paced load is even from the start.
        started[i] = first + period * static_cast<double>(i) / static_cast<double>(n);
        if (period > 0 && i > 0) {
            loop.later(i, started[i]);
            busy++;
            continue;
        }
        const long rc = side.start_request(i);
        if (!loop.pending(rc)) {
            failures++;
            continue;
        }
        loop.watch(i);
        busy++;
    }
    loop.run_until(clock_s(CLOCK_MONOTONIC) + o.warmup, busy, finished);
    counting = true;
    const long ctl0 = loop.ctl(), waits0 = loop.waits();
    double u0, r0, pu0, p0, u1, r1, pu1, p1;
    cpu_of(peer, pu0, p0);
    cpu_of(0, u0, r0);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const double t0 = clock_s(CLOCK_MONOTONIC), c0 = clock_s(CLOCK_PROCESS_CPUTIME_ID);
    loop.run_until(t0 + o.seconds, busy, finished);
    const double t1 = clock_s(CLOCK_MONOTONIC), c1 = clock_s(CLOCK_PROCESS_CPUTIME_ID);
    CALLGRIND_TOGGLE_COLLECT;
    cpu_of(0, u1, r1);
    cpu_of(peer, pu1, p1);
    const long waits = loop.waits() - waits0;
    {
        char name[64];
        snprintf(name, sizeof(name), "%s-%zu-requests-%ld", plain ? "plain" : "lib", n, done);
        CALLGRIND_DUMP_STATS_AT(name);
    }
    const long ctl = loop.ctl() - ctl0;
    counting = false;
    starting = false;
    loop.run_until(0, busy, finished);
    side.close_all();
    if (failures) {
        printf("yakv2-many: %ld requests failed\n", failures);
        exit(1);
    }
    f.rps = static_cast<double>(done) / (t1 - t0);
    f.cpu_us = done ? (c1 - c0) * 1e6 / static_cast<double>(done) : 0;
    f.ctl_per_request = done ? static_cast<double>(ctl) / static_cast<double>(done) : 0;
    f.waits_per_request = done ? static_cast<double>(waits) / static_cast<double>(done) : 0;
    if (done) {
        f.user_us = (u1 - u0) * 1e6 / static_cast<double>(done);
        f.system_us = (r1 - r0 - (u1 - u0)) * 1e6 / static_cast<double>(done);
    }
    f.busy = (c1 - c0) / (t1 - t0);
    f.peer_busy = (p1 - p0) / (t1 - t0);
    return f;
}

pid_t start_peer(int delay_ms, int cpu, int &port)
{
    const int lfd = plain_listen(1, &port);
    if (lfd < 0 || listen(lfd, 4096) < 0)
        die("listen");
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (cpu >= 0)
            (void)pin_to(cpu);
        plain_yak_slow_peer(lfd, delay_ms);
        _exit(0);
    }
    close(lfd);
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

std::vector<size_t> parse_counts(const char *v)
{
    std::vector<size_t> out;
    for (const char *p = v; *p;) {
        char *end;
        const unsigned long n = strtoul(p, &end, 10);
        out.push_back(*end == 'k' || *end == 'K' ? n * 1000 : n);
        p = end + (*end == 'k' || *end == 'K');
        if (*p == ',')
            p++;
        else if (*p)
            break;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--conversations")
            o.counts = parse_counts(v);
        else if (a == "--delay")
            o.delay_ms = atoi(v);
        else if (a == "--seconds")
            o.seconds = atof(v);
        else if (a == "--warmup")
            o.warmup = atof(v);
        else if (a == "--rounds")
            o.rounds = std::max(1, atoi(v));
        else if (a == "--payload")
            o.payload = static_cast<uint32_t>(std::max(0, atoi(v)));
        else if (a == "--cpu")
            o.cpu = strcmp(v, "none") == 0 ? -1 : atoi(v);
        else if (a == "--peer-cpu")
            o.peer_cpu = strcmp(v, "none") == 0 ? -1 : atoi(v);
        else if (a == "--port")
            o.port = atoi(v);
        else if (a == "--rate")
            o.rate = atof(v);
        else {
            printf("yakv2-many: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.cpu == -2 || o.peer_cpu == -2) {
        const std::vector<int> idle = idlest_cpus(2);
        if (o.cpu == -2)
            o.cpu = idle[0];
        if (o.peer_cpu == -2)
            o.peer_cpu = idle[1];
    }
    size_t most = 0;
    for (size_t n : o.counts)
        most = std::max(most, n);
    // A descriptor a conversation, and some to spare.
    rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < most + 64) {
        nofile.rlim_cur = std::max<rlim_t>(nofile.rlim_max, most + 64);
        nofile.rlim_max = nofile.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &nofile) < 0)
            die("setrlimit(RLIMIT_NOFILE)");
    }
    signal(SIGPIPE, SIG_IGN);
    yakv2_set_trace(0);
    if (o.cpu >= 0 && !pin_to(o.cpu))
        die("sched_setaffinity");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool external = o.port > 0;

    printf("| conversations | plain: requests/s | plain: CPU us/request | library: requests/s | "
           "library: CPU us/request | CPU ratio | plain: heap B/conversation | library: heap "
           "B/conversation | heap ratio | library: epoll_ctl/request |\n"
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::string why =
        "\n| conversations | side | requests/s | epoll_wait/request | user us/request | "
        "system us/request | client CPU busy | peer CPU busy |\n"
        "|---:|---|---:|---:|---:|---:|---:|---:|\n";
    for (const size_t n : o.counts) {
        std::vector<Figures> lib, plain;
        for (int r = 0; r < o.rounds; r++) {
            for (int side = 0; side < 2; side++) {
                const bool is_plain = (side == 0) == (r % 2 == 0);
                if (is_plain && external)
                    continue;
                int port = o.port;
                const pid_t peer = external ? 0 : start_peer(o.delay_ms, o.peer_cpu, port);
                Payloads data(n, o.payload);
                if (is_plain) {
                    PlainSide s(n, data, port);
                    plain.push_back(measure(s, n, o, true, peer));
                } else {
                    LibSide s(n, data, port);
                    lib.push_back(measure(s, n, o, false, peer));
                }
                if (!external)
                    stop(peer);
            }
        }
        auto med = [](const std::vector<Figures> &v, double Figures::*m) {
            std::vector<double> x;
            for (const Figures &f : v)
                x.push_back(f.*m);
            return x.empty() ? 0.0 : median(x);
        };
        const double pc = med(plain, &Figures::cpu_us), lc = med(lib, &Figures::cpu_us);
        const double ph = med(plain, &Figures::heap), lh = med(lib, &Figures::heap);
        if (external)
            printf("| %zu | - | - | %.0f | %.2f | - | - | %.0f | - | %.3f |\n", n,
                   med(lib, &Figures::rps), lc, lh, med(lib, &Figures::ctl_per_request));
        else
            printf("| %zu | %.0f | %.2f | %.0f | %.2f | %.3f | %.0f | %.0f | %.3f | %.3f |\n", n,
                   med(plain, &Figures::rps), pc, med(lib, &Figures::rps), lc, lc / pc, ph, lh,
                   lh / ph, med(lib, &Figures::ctl_per_request));
        for (int side = external ? 1 : 0; side < 2; side++) {
            const std::vector<Figures> &v = side ? lib : plain;
            char row[192];
            snprintf(row, sizeof(row), "| %zu | %s | %.0f | %.4f | %.2f | %.2f | %.3f | %.3f |\n",
                     n, side ? "library" : "plain", med(v, &Figures::rps),
                     med(v, &Figures::waits_per_request), med(v, &Figures::user_us),
                     med(v, &Figures::system_us), med(v, &Figures::busy),
                     med(v, &Figures::peer_busy));
            why += row;
        }
    }
    fputs(why.c_str(), stdout);
    printf("\n- %u-byte YAKv1.1 requests (echoed; an empty one answered with 32 bytes), every "
           "answer %d ms late; %d rounds, each side "
           "%.2f s after %.2f s of warm-up; client on CPU %d, peer on CPU %d",
           o.payload, o.delay_ms, o.rounds, o.seconds, o.warmup, o.cpu, o.peer_cpu);
    if (o.rate > 0)
        printf("; both sides offered %.0f requests/s", o.rate);
    printf("\n");
    return 0;
}
