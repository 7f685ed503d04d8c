// SPDX-License-Identifier: MIT
// The benchmark: the library's clients beside plain ones that do the same
// exchanges with no library code, in one run on loopback, runs alternating
// within each row, medians of the rounds. See BENCHMARKS.md and
// bench/run.sh, which builds both library variants and runs this.
//
//   yakv2-bench --traced LIB.so --untraced LIB.so [--sizes 0,1K,...]
//               [--traced-max SIZE|none] [--rounds N] [--min-time SECONDS]
//               [--cpu N|none] [--data FILE]
//               [--conversations N] [--delay MS] [--loop-time SECONDS]
//
// Runs inside tests/sandbox/sandbox.sh: /dev/log and /dev/console are its
// own there, so the syslog daemon can be present or absent at will.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc_watch.h"
#include "cpus.h"
#include "plain.h"
#include "yak_peer.h"
#include "yakv2/log.h"
#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

namespace
{

// The socket's live name and its parked name. set_daemon() moves the socket between the two, and
// the reader keeps the descriptor it bound, so the same socket answers again once the name is
// back.
constexpr const char *kLog = "/dev/log";
constexpr const char *kLogAway = "/dev/log.away";
constexpr const char *kConsole = "/dev/console";

// The library's entry points, from one of the builds loaded side by side.
struct Lib {
    std::string label;
    // Says which build this is, and LibYakRunner uses it to choose a row name. It does not follow
    // the run-time switch, so it stays true while TraceOff has the trace off.
    bool traced = false;
    decltype(&yak_client_new) yak_new = nullptr;
    decltype(&yak_client_free) yak_free = nullptr;
    decltype(&yak_client_connect) yak_connect = nullptr;
    decltype(&yak_client_disconnect) yak_disconnect = nullptr;
    decltype(&yak_client_request) yak_request = nullptr;
    decltype(&client_source_buffer_init) source_init = nullptr;
    decltype(&client_sink_buffer_init) sink_init = nullptr;
    decltype(&lux_client_new) lux_new = nullptr;
    decltype(&lux_client_send_request) lux_send = nullptr;
    decltype(&lux_client_recv_reply) lux_recv = nullptr;
    decltype(&lux_client_free) lux_free = nullptr;
    decltype(&print_buffer) dump = nullptr;
    decltype(&yakv2_set_trace) set_trace = nullptr;
    // The step interface; null in a library without it.
    decltype(&yak_client_connect_start) connect_start = nullptr;
    decltype(&yak_client_request_start) request_start = nullptr;
    decltype(&yak_client_disconnect_start) disconnect_start = nullptr;
    decltype(&yak_client_pollfd) pollfd = nullptr;
    decltype(&yak_client_step) step = nullptr;
};

// Writes to stdout because main points stderr at /dev/null before the measurements, where a
// message would be lost. Uses exit(), so buffered table rows are flushed first.
[[noreturn]] void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stdout, "yakv2-bench: ");
    vfprintf(stdout, fmt, ap);
    fprintf(stdout, "\n");
    va_end(ap);
    exit(1);
}

// F is deduced from the slot, so the cast gives the pointer the exact type declared in Lib. A
// missing symbol ends the run here and not at the first call through a null pointer.
template <typename F> void bind_symbol(void *h, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(dlsym(h, name));
    if (!slot)
        die("%s: %s", name, dlerror());
}

// Opens one build and fills its table of entry points. The handle is never closed, so the pointers
// stay valid until the process ends, and the Lib can be copied or returned by value.
Lib load(const char *path, const char *label, bool traced)
{
    // RTLD_LOCAL: the two builds export the same names; each keeps its own.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        die("%s", dlerror());
    Lib l;
    l.label = label;
    l.traced = traced;
    bind_symbol(h, "yak_client_new", l.yak_new);
    bind_symbol(h, "yak_client_free", l.yak_free);
    bind_symbol(h, "yak_client_connect", l.yak_connect);
    bind_symbol(h, "yak_client_disconnect", l.yak_disconnect);
    bind_symbol(h, "yak_client_request", l.yak_request);
    bind_symbol(h, "client_source_buffer_init", l.source_init);
    bind_symbol(h, "client_sink_buffer_init", l.sink_init);
    bind_symbol(h, "lux_client_new", l.lux_new);
    bind_symbol(h, "lux_client_send_request", l.lux_send);
    bind_symbol(h, "lux_client_recv_reply", l.lux_recv);
    bind_symbol(h, "lux_client_free", l.lux_free);
    bind_symbol(h, "print_buffer", l.dump);
    bind_symbol(h, "yakv2_set_trace", l.set_trace);
    // The step interface is optional as a whole. One symbol is probed, and if it is there the
    // other four must be too, or bind_symbol() ends the run. many_conversations() can therefore
    // test `step` alone before using the group.
    if (dlsym(h, "yak_client_step")) {
        bind_symbol(h, "yak_client_connect_start", l.connect_start);
        bind_symbol(h, "yak_client_request_start", l.request_start);
        bind_symbol(h, "yak_client_disconnect_start", l.disconnect_start);
        bind_symbol(h, "yak_client_pollfd", l.pollfd);
        bind_symbol(h, "yak_client_step", l.step);
    }
    return l;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes its argument by value because sorting reorders it. An odd count gives the middle value, an
// even one the mean of the two in the middle: 1, 2, 4, 9 gives 3. The vector must not be empty,
// which holds because main keeps `rounds` at 1 or more.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Children: peers, responders and the syslog reader ----------------------

std::vector<pid_t> children;

// Forks a child that runs `body`, and notes its pid so that main can end it. The child inherits
// what exists at this point, such as CPU affinity, listening sockets and the shared counter, so
// those must be set up before the call.
template <typename F> void spawn(F body)
{
    const pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // children end with the bench, however it ends
        body();
        // A body that returns must not fall through into the parent's code. _exit() also skips the
        // exit handlers and the stdio buffers copied from the parent, which would otherwise be
        // written twice.
        _exit(0);
    }
    children.push_back(pid);
}

// The syslog daemon: a datagram socket that is read and forgotten, as a
// device's daemon takes its records; it counts them for the line figures.
volatile long *syslog_records;

// Runs in its own child and never returns. The path appears in the file system once bind()
// succeeds, and that is what main waits for before it goes on.
void syslog_reader()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, kLog, sizeof(a.sun_path) - 1);
    // bind() fails with EADDRINUSE if the path exists already, so a leftover entry is removed
    // first.
    unlink(kLog);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
        die("cannot bind %s: %s", kLog, strerror(errno));
    char buf[4096];
    for (;;) {
        // One datagram is one record, whatever its length: an empty one counts, and one longer
        // than the buffer is cut but still counts once. Errors are not counted.
        if (recv(fd, buf, sizeof(buf), 0) >= 0)
            __atomic_add_fetch(syslog_records, 1, __ATOMIC_RELAXED);
    }
}

// Reads the counter that the reader child increments. Both sides use atomic operations because
// they run in different processes on the same shared page.
long records()
{
    return __atomic_load_n(syslog_records, __ATOMIC_RELAXED);
}

// With the daemon, syslog() sends on its connected socket; without it,
// every call tries to connect to /dev/log anew and gives up.
void set_daemon(bool on)
{
    // Drops the connection libc holds, so that the next syslog() call has to look the path up
    // again. Without this, syslog() would go on using the connected socket after the rename.
    // Asking for the state already in force makes rename() fail for want of a source, which is
    // harmless and so ignored.
    closelog();
    if (on)
        (void)rename(kLogAway, kLog);
    else
        (void)rename(kLog, kLogAway);
}

// Measures console output by file size, which works because the console is a regular file here.
// Callers take the difference of two readings. A file that cannot be examined counts as 0 bytes.
long console_bytes()
{
    struct stat st;
    return stat(kConsole, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Runs and rows ------------------------------------------------------------

// One client in a row: runs `n` exchanges and returns the seconds taken.
struct Runner {
    std::string name;
    // measure() applies this before each run, so a runner need not switch the daemon itself.
    bool daemon = true; // whether the syslog daemon listens during its runs
    virtual ~Runner() = default;
    // Times the exchanges alone: connections and buffers are made in the constructors, so they
    // stay out of the figure. A failed exchange ends the program, so a returned time covers `n`
    // good ones.
    virtual double run(long n) = 0;
};

struct Result {
    double seconds = 0; // median time of one exchange
};

double min_time = 0.2;
// A marker for "--traced-max none". It has to be tested by itself, because each size is less than
// or equal to SIZE_MAX and a plain comparison would turn the traced rows on.
constexpr size_t kNoTraced = SIZE_MAX;
int rounds = 3;

// Calibrates each runner to about min_time a run, then alternates the runs
// of the row, round after round.
std::vector<Result> measure(const std::vector<Runner *> &row)
{
    // The three vectors run parallel to `row`, so result i belongs to runner i. Callers depend on
    // this and pick results by position.
    std::vector<long> n(row.size());
    std::vector<std::vector<double>> times(row.size());
    std::vector<Result> out(row.size());
    for (size_t i = 0; i < row.size(); i++) {
        set_daemon(row[i]->daemon);
        const double one = row[i]->run(1); // also the warm-up
        // The run length comes from one timed exchange: with min_time 0.2 s, an exchange of 50 us
        // gives 4000 a run, and one of 0.5 s gives 0, raised to 1. The floor of 1e-9 s prevents a
        // division by zero when a run takes no measurable time.
        n[i] = std::max(1L, static_cast<long>(min_time / std::max(one, 1e-9)));
    }
    // Rounds are the outer loop, so a slow drift of the machine, such as a change of clock speed,
    // falls on all the clients of the row and not on one of them.
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < row.size(); i++) {
            set_daemon(row[i]->daemon);
            times[i].push_back(row[i]->run(n[i]) / static_cast<double>(n[i]));
        }
    }
    // Leaves the daemon present whatever the last runner wanted. The code after a row relies on
    // it: the line counts of the next size come from the daemon's records.
    set_daemon(true);
    for (size_t i = 0; i < row.size(); i++)
        out[i].seconds = median(times[i]);
    return out;
}

// Fills a buffer from a linear congruential generator, so the same seed gives the same bytes in
// each client and each run. An `n` of 0 gives an empty vector.
std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23. Modulo a power of two, the low bits of such a generator repeat
        // after very short cycles.
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// YAK ----------------------------------------------------------------------

int yak_port;

// The sizes and buffers of one table row, shared by the runners in it. They keep references and
// pointers into it, so it must outlive them; main deletes the runners before the case goes out of
// scope.
struct YakCase {
    size_t request;
    size_t reply;
    std::vector<uint8_t> data;
    std::vector<uint8_t> back;
    // An empty request still gets a reply of PLAIN_YAK_EMPTY_REPLY bytes; otherwise the reply is
    // as long as the request. `back` is sized from `reply`, so `reply` must stay declared before
    // it: members are initialised in the order of declaration, not of this list.
    explicit YakCase(size_t size)
        : request(size), reply(size ? size : PLAIN_YAK_EMPTY_REPLY), data(pattern(size, 3)),
          back(reply)
    {
    }
};

struct PlainYakRunner : Runner {
    YakCase &c;
    PlainYak *p = new PlainYak;
    // Connects once, and its runs reuse that connection, so connection setup is not part of an
    // exchange. LibYakRunner does the same, which keeps the two comparable.
    explicit PlainYakRunner(YakCase &yc) : c(yc)
    {
        name = "plain";
        if (plain_yak_connect(p, yak_port) < 0)
            die("plain YAK client cannot connect");
    }
    ~PlainYakRunner() override
    {
        plain_yak_close(p);
        delete p;
    }
    double run(long n) override
    {
        const double t0 = now();
        for (long i = 0; i < n; i++)
            if (plain_yak_request(p, 0x10, c.data.data(), static_cast<uint32_t>(c.request),
                                  c.back.data(),
                                  static_cast<uint32_t>(c.reply)) != static_cast<long>(c.reply))
                die("plain YAK request of %zu bytes failed", c.request);
        return now() - t0;
    }
};

// Creates and connects a client of the given build, or ends the program. The protocol version is
// set between the two calls, before anything is exchanged. The caller owns the client and must
// disconnect and then free it.
YakClient *lib_yak_client(const Lib &l)
{
    const std::string port = std::to_string(yak_port);
    YakClient *y = l.yak_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
    if (!y)
        die("%s: yak_client_new failed", l.label.c_str());
    y->version = YAK_VERSION_1_1;
    if (l.yak_connect(y) < 0)
        die("%s: yak_client_connect failed", l.label.c_str());
    return y;
}

// Runs with the trace switched off at run time, and on again after: the
// traced build as an application that does not want its trace runs it.
struct TraceOff {
    // Held by reference, so the Lib must outlive the guard. The destructor always switches the
    // trace on and does not restore an earlier state, so when guards nest the inner one ends the
    // quiet period.
    const Lib &l;
    explicit TraceOff(const Lib &lib, bool off) : l(lib), off_(off)
    {
        if (off_)
            l.set_trace(0);
    }
    ~TraceOff()
    {
        if (off_)
            l.set_trace(1);
    }

  private:
    bool off_;
};

struct LibYakRunner : Runner {
    const Lib &l;
    YakCase &c;
    YakClient *y;
    // The source and sink are set up once over the case's buffers and serve every request of this
    // runner. The vectors in YakCase must therefore not be resized while it lives.
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    bool trace_off;
    LibYakRunner(const Lib &lib, YakCase &yc, bool with_daemon, bool switched_off = false)
        : l(lib), c(yc), trace_off(switched_off)
    {
        // The names become row labels. The switched-off case is tested first because that runner
        // is also a traced build and would otherwise be labelled by its daemon.
        name = l.label;
        if (trace_off)
            name += ", switched off";
        else if (l.traced)
            name += with_daemon ? ", syslog daemon" : ", no daemon";
        daemon = with_daemon;
        y = lib_yak_client(l);
        l.source_init(&src, c.data.data(), static_cast<int>(c.request));
        l.sink_init(&snk, c.back.data(), static_cast<int>(c.reply));
    }
    ~LibYakRunner() override
    {
        l.yak_disconnect(y);
        l.yak_free(y);
    }
    // One request outside a timed run. main uses it to count the log lines and the heap
    // allocations of a single request.
    int once()
    {
        // Needed here as well as in run(), because main calls once() directly. Within run() this
        // guard switches the trace back on at its end, so each request switches it off again for
        // itself.
        const TraceOff off(l, trace_off);
        return l.yak_request(y, 0x10, &src.base, &snk.base);
    }
    double run(long n) override
    {
        const TraceOff off(l, trace_off);
        const double t0 = now();
        // The library's return value must equal the full reply length, so a short reply ends the
        // program just as an error does, as in the plain runner.
        for (long i = 0; i < n; i++)
            if (once() != static_cast<int>(c.reply))
                die("%s: request of %zu bytes failed", l.label.c_str(), c.request);
        return now() - t0;
    }
};

// LUX ----------------------------------------------------------------------

int lux_port;
int udp_port;

// The floor for the LUX rows: a bare datagram exchange with a responder on its own port. The
// datagram is 16 bytes longer than the payload, so a payload of 1008 gives 1024.
struct PlainUdpRunner : Runner {
    PlainLux p;
    int len;
    explicit PlainUdpRunner(int size) : len(16 + size)
    {
        name = "plain UDP";
        if (plain_lux_open(&p, udp_port) < 0)
            die("plain UDP socket");
    }
    ~PlainUdpRunner() override { plain_lux_close(&p); }
    double run(long n) override
    {
        const double t0 = now();
        for (long i = 0; i < n; i++)
            if (plain_udp_exchange(&p, len) < 0)
                die("plain UDP exchange failed");
        return now() - t0;
    }
};

// Sends the same bytes as LibLuxRunner, made with the same size and seed, to the same port. The
// difference between the two rows is therefore the client code.
struct PlainLuxRunner : Runner {
    PlainLux p;
    std::vector<uint8_t> data, back;
    explicit PlainLuxRunner(int size) : data(pattern(static_cast<size_t>(size), 5)), back(1024)
    {
        name = "plain LUX";
        if (plain_lux_open(&p, lux_port) < 0)
            die("plain LUX socket");
    }
    ~PlainLuxRunner() override { plain_lux_close(&p); }
    double run(long n) override
    {
        const int size = static_cast<int>(data.size());
        const double t0 = now();
        for (long i = 0; i < n; i++)
            if (plain_lux_exchange(&p, 7, data.data(), size, back.data(), 1024) != size)
                die("plain LUX exchange failed");
        return now() - t0;
    }
};

struct LibLuxRunner : Runner {
    const Lib &l;
    LuxClient *c;
    std::vector<uint8_t> data, back;
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    bool trace_off;
    LibLuxRunner(const Lib &lib, int size, bool switched_off = false)
        : l(lib), data(pattern(static_cast<size_t>(size), 5)), back(1024), trace_off(switched_off)
    {
        name = l.label + (trace_off ? ", switched off" : "");
        c = l.lux_new("127.0.0.1", std::to_string(lux_port).c_str());
        if (!c)
            die("%s: lux_client_new failed", l.label.c_str());
        l.source_init(&src, data.data(), size);
        l.sink_init(&snk, back.data(), 1024);
    }
    ~LibLuxRunner() override { l.lux_free(c); }
    bool once()
    {
        const TraceOff off(l, trace_off);
        // The send comes first, and a failed send skips the receive, which would otherwise wait
        // for a reply to a request that never left. Both calls carry the same number, 7, and the
        // reply must be as long as the data sent.
        return l.lux_send(c, 7, &src.base) == 0 &&
               l.lux_recv(c, 7, &snk.base) == static_cast<int>(data.size());
    }
    double run(long n) override
    {
        const TraceOff off(l, trace_off);
        const double t0 = now();
        for (long i = 0; i < n; i++)
            if (!once())
                die("%s: LUX exchange failed", l.label.c_str());
        return now() - t0;
    }
};

// Log lines ----------------------------------------------------------------

// One info line as the hex dump writes it, in both of its forms.
const char kPlainLine[] = "Info: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
const char kDecorated[] =
    "\033[36m(120:print_buffer): Info: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\033[0m\n";
const char kConsoleLine[] = "[OXBOW Console] 1 0\n";

// `per` lines a run step: as many as one traced request writes, so that the
// bare lines meet the same sustained load (without a daemon every line makes
// and drops a socket, and the kernel's deferred frees pile up).
struct BareLineRunner : Runner {
    // Multiplies the work of one step, so the time measured is that of `per` lines together. With
    // 0 the loop does nothing and run() returns almost at once; measure() copes with that through
    // its floor on the time.
    long per;
    BareLineRunner(bool with_daemon, long lines = 1) : per(lines)
    {
        name = "bare syslog() + write()";
        daemon = with_daemon;
    }
    double run(long n) override
    {
        const double t0 = now();
        for (long i = 0; i < n * per; i++) {
            // The text goes through "%s" so that it is never read as a format. The write that
            // follows drops the array's terminating zero byte, and the negation only silences the
            // warning about an unused result.
            syslog(LOG_INFO, "%s", kPlainLine);
            (void)!write(2, kDecorated, sizeof(kDecorated) - 1);
        }
        return now() - t0;
    }
};

// Times the library's dump of 16 bytes, the line that the bare runner imitates. The bytes count
// from 0 to 15, which gives exactly the text in kPlainLine.
struct LibLineRunner : Runner {
    const Lib &l;
    uint8_t bytes[16];
    LibLineRunner(const Lib &lib, bool with_daemon) : l(lib)
    {
        name = l.label + ": print_buffer of 16 bytes";
        daemon = with_daemon;
        for (int i = 0; i < 16; i++)
            bytes[i] = static_cast<uint8_t>(i);
    }
    double run(long n) override
    {
        const double t0 = now();
        for (long i = 0; i < n; i++)
            l.dump(bytes, 16);
        return now() - t0;
    }
};

struct ConsoleLineRunner : Runner {
    long per;
    explicit ConsoleLineRunner(long lines = 1) : per(lines)
    {
        name = "bare console line (open, write, close)";
    }
    double run(long n) override
    {
        const double t0 = now();
        for (long i = 0; i < n * per; i++) {
            // Opens the console anew for each line, since that cost is what this row measures.
            // O_APPEND makes the file grow with each line, and O_NOCTTY keeps a terminal from
            // becoming the controlling one.
            const int fd = open(kConsole, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!write(fd, kConsoleLine, sizeof(kConsoleLine) - 1);
                close(fd);
            }
        }
        return now() - t0;
    }
};

// Many slow conversations ----------------------------------------------------
//
// N clients, each connected to a peer that waits `delay` ms before every
// packet it answers, run requests for a while: from one event-loop thread
// (the step interface), from N threads with the blocking call, and from one
// thread making the blocking calls in turn. The same connected clients serve
// all three.

int slow_port = 20004;
constexpr size_t kSlowPayload = 64;
// Markers outside the library's own results: drive() tells a first call, a finished operation and
// an idle client apart by value alone, so neither may equal a result or YAKV2_PENDING.
constexpr int kStart = INT_MIN;
constexpr int kIdle = INT_MIN + 1;

// Body of a child process. The peer lives in this stack frame, so the function must not return; it
// sleeps in pause() until a signal ends the process. If the peer cannot start, the child exits and
// the later connects fail.
void slow_peer(int delay_ms)
{
    yak_peer::Options o;
    o.port = std::to_string(slow_port);
    o.record = false;
    o.delay_ms = delay_ms;
    yak_peer::Peer peer(o);
    if (!peer.start())
        _exit(1);
    for (;;)
        pause();
}

// One client with its own payload and reply buffers, so conversations share no memory and can run
// in separate threads. `src` and `snk` point into the vectors, which is why the array of these is
// never resized after they are set up.
struct SlowConv {
    YakClient *c = nullptr;
    std::vector<uint8_t> data = pattern(kSlowPayload, 9);
    std::vector<uint8_t> back = std::vector<uint8_t>(kSlowPayload);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
};

// Runs the clients' operations from one poll() loop until none is pending.
// `next(i, rc)` gets each result (kStart first) and returns what the next
// operation it starts returned, or kIdle.
template <typename Next> void drive(const Lib &l, std::vector<SlowConv> &cs, Next next)
{
    std::vector<char> busy(cs.size());
    // Hands finished results to `next` until the client is either waiting or idle. The loop
    // matters when a started operation completes or fails at once: that result must reach `next`
    // too, since no poll() event would announce it.
    auto settle = [&](size_t i, int rc) {
        while (rc != YAKV2_PENDING && rc != kIdle)
            rc = next(i, rc);
        busy[i] = rc == YAKV2_PENDING;
    };
    for (size_t i = 0; i < cs.size(); i++)
        settle(i, next(i, kStart));
    // Scratch arrays packed anew on each pass with the busy clients alone. `who` maps a slot back
    // to its client: with clients 0 and 3 busy, slot 1 belongs to client 3.
    std::vector<pollfd> p(cs.size());
    std::vector<size_t> who(cs.size());
    for (;;) {
        size_t n = 0;
        // poll() must wake for the nearest timer. Negative means no timer: from -1, 40 and 15 ms
        // the wait becomes 15, and if no client has one it stays -1, which waits for events
        // without limit.
        int wait = -1;
        for (size_t i = 0; i < cs.size(); i++) {
            if (!busy[i])
                continue;
            const int ms = l.pollfd(cs[i].c, &p[n]);
            if (ms >= 0 && (wait < 0 || ms < wait))
                wait = ms;
            // An interrupted poll() need not write the results, and the slots may hold values from
            // another client's last pass. Clearing them keeps a stale event from being taken for a
            // new one.
            p[n].revents = 0;
            who[n++] = i;
        }
        // The exit of the loop: each client has gone idle, so no operation is left in flight when
        // drive() returns and the clients can be used in another way.
        if (n == 0)
            return;
        if (poll(p.data(), n, wait) < 0 && errno != EINTR)
            die("poll: %s", strerror(errno));
        for (size_t k = 0; k < n; k++) {
            pollfd again;
            // Steps a client that has an event or whose timer has run out. The time left is asked
            // for again because poll() returns for the whole set: the wait may have ended on
            // another client's event. `again` is discarded, and a timer step passes 0 as its
            // events.
            if (p[k].revents || l.pollfd(cs[who[k]].c, &again) == 0)
                settle(who[k], l.step(cs[who[k]].c, p[k].revents));
        }
    }
}

long rss_bytes()
{
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    // The second field of statm is the resident set in pages, so it is scaled to bytes. If the
    // file cannot be read the result is 0.
    return resident * sysconf(_SC_PAGESIZE);
}

int slow_request(const Lib &l, SlowConv &s)
{
    return l.yak_request(s.c, 0x10, &s.src.base, &s.snk.base);
}

// Connects `count` clients once, then measures three ways of driving them, one after another. Each
// mode finishes its requests before the next begins, since a client carries one request at a time
// here. `count` must be at least 1, as it is a divisor; main sees to that.
void many_conversations(const Lib &l, size_t count, int delay_ms, double seconds)
{
    printf("\n### %zu conversations, every answer %d ms late\n\n", count, delay_ms);
    if (!l.step) {
        printf("(skipped: %s has no step interface)\n", l.label.c_str());
        return;
    }
    std::vector<SlowConv> cs(count);
    const std::string port = std::to_string(slow_port);
    // Read after the array is built, so the bench's own payload buffers are left out of the heap
    // figure. What remains is what creating and connecting the clients adds.
    const size_t heap0 = mallinfo2().uordblks;
    const long rss0 = rss_bytes();
    for (SlowConv &s : cs) {
        s.c = l.yak_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
        if (!s.c)
            die("yak_client_new failed");
        s.c->version = YAK_VERSION_1_1;
        l.source_init(&s.src, s.data.data(), static_cast<int>(kSlowPayload));
        l.sink_init(&s.snk, s.back.data(), static_cast<int>(kSlowPayload));
    }
    long failures = 0;
    // Connected from the loop: in turn it would take count x 2 delays.
    drive(l, cs, [&](size_t i, int rc) {
        if (rc == kStart)
            return l.connect_start(cs[i].c);
        // Connecting succeeds with 0, unlike a request, which returns its reply length. Returning
        // kIdle stops the client after this one operation.
        failures += rc != 0;
        return kIdle;
    });
    if (failures)
        die("%ld connects failed", failures);
    const double heap_per = static_cast<double>(mallinfo2().uordblks - heap0) / count;
    const double rss_per = static_cast<double>(rss_bytes() - rss0) / count;

    // From one event-loop thread.
    long done = 0;
    double t0 = now();
    double deadline = t0 + seconds;
    drive(l, cs, [&](size_t i, int rc) {
        // The first call brings kStart, which is no result and must not be counted. Later calls
        // count one finished request, good or bad, before the next is started.
        if (rc != kStart) {
            failures += rc != static_cast<int>(kSlowPayload);
            done++;
        }
        // The deadline is checked before starting a request and never cuts one off. Requests in
        // flight run to their end, and the rate divides by the time really elapsed, so that tail
        // is counted on both sides.
        return now() < deadline ? l.request_start(cs[i].c, 0x10, &cs[i].src.base, &cs[i].snk.base)
                                : kIdle;
    });
    const double loop_rps = static_cast<double>(done) / (now() - t0);

    // From one thread per conversation, blocking.
    std::atomic<long> tdone{0}, tfail{0};
    std::vector<std::thread> threads;
    const long rss1 = rss_bytes();
    t0 = now();
    deadline = t0 + seconds;
    for (SlowConv &s : cs)
        threads.emplace_back([&] {
            while (now() < deadline) {
                tfail += slow_request(l, s) != static_cast<int>(kSlowPayload);
                tdone++;
            }
        });
    // Sleeps half the measuring time, in microseconds: 2 s gives 1,000,000. The memory reading
    // then falls while the threads are running and their stacks are in use; after the joins it
    // would miss them.
    usleep(static_cast<useconds_t>(seconds * 5e5));
    const double thread_rss_per = static_cast<double>(rss_bytes() - rss1) / count;
    for (std::thread &t : threads)
        t.join();
    const double threads_rps = static_cast<double>(tdone) / (now() - t0);
    failures += tfail;

    // From one thread, blocking, the conversations in turn.
    done = 0;
    t0 = now();
    deadline = t0 + seconds;
    // Takes the clients in turn, one request each. Every answer comes at least `delay_ms` late, so
    // at 20 ms this mode cannot pass 50 requests a second, however many clients there are.
    for (size_t i = 0; now() < deadline; i = (i + 1) % count, done++)
        failures += slow_request(l, cs[i]) != static_cast<int>(kSlowPayload);
    const double single_rps = static_cast<double>(done) / (now() - t0);

    // Disconnects from the loop for the same reason as connecting: the waits overlap. The results
    // are not checked, and the clients are freed only after drive() has seen each one finish.
    drive(l, cs, [&](size_t i, int rc) {
        if (rc == kStart)
            return l.disconnect_start(cs[i].c);
        return kIdle;
    });
    for (SlowConv &s : cs)
        l.yak_free(s.c);
    // Checked before any row is printed, so a table never rests on failed requests.
    if (failures)
        die("%ld requests failed", failures);

    printf("| client | requests/s | vs %zu threads | vs one thread |\n|---|---:|---:|---:|\n",
           count);
    printf("| one event-loop thread (step interface) | %.0f | %.3f | %.1f |\n", loop_rps,
           loop_rps / threads_rps, loop_rps / single_rps);
    printf("| %zu threads, blocking calls | %.0f | 1.000 | %.1f |\n", count, threads_rps,
           threads_rps / single_rps);
    printf("| one thread, blocking calls in turn | %.1f | %.4f | 1.0 |\n\n", single_rps,
           single_rps / threads_rps);
    printf("- %s, YAKv1.1, %zu-byte requests echoed; each mode runs %.2f s, then its "
           "requests in flight finish\n",
           l.label.c_str(), kSlowPayload, seconds);
    printf("- memory per connected conversation: %.0f bytes of heap (malloc in use), %.0f "
           "bytes of RSS; a blocking thread adds %.0f bytes of RSS\n",
           heap_per, rss_per, thread_rss_per);
}

// Reporting ------------------------------------------------------------------

std::string size_name(size_t n)
{
    char b[32];
    if (n >= (1u << 20) && n % (1u << 20) == 0)
        snprintf(b, sizeof(b), "%zu MiB", n >> 20);
    else if (n >= 1024 && n % 1024 == 0)
        snprintf(b, sizeof(b), "%zu KiB", n >> 10);
    else
        snprintf(b, sizeof(b), "%zu B", n);
    return b;
}

// Reads a decimal number with an optional K or M, as powers of two: "64K" gives 65536 and "1M"
// gives 1048576.
size_t parse_size(const char *s)
{
    char *end;
    const unsigned long v = strtoul(s, &end, 10);
    if (*end == 'K' || *end == 'k')
        return v << 10;
    if (*end == 'M' || *end == 'm')
        return v << 20;
    return v;
}

double us(double seconds)
{
    return seconds * 1e6;
}

// Decimal megabytes, although sizes are binary: 2 MiB moved in 1 ms is 2097.2 MB/s. For YAK rows
// `bytes` is the request and the reply together.
double mbps(size_t bytes, double seconds)
{
    return static_cast<double>(bytes) / seconds / 1e6;
}

void print_header(const Lib &traced, const Lib &untraced, int cpu)
{
    utsname u;
    uname(&u);
    char model[512] = "unknown";
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f))
            if (strncmp(line, "model name", 10) == 0) {
                const char *v = strchr(line, ':');
                // Skips the colon and the space after it. The line read still ends in a newline,
                // which the next statement cuts so that it does not break the list item.
                snprintf(model, sizeof(model), "%s", v ? v + 2 : line);
                model[strcspn(model, "\n")] = 0;
                break;
            }
        fclose(f);
    }
    printf("- machine: %s %s %s, %s, %ld CPUs online\n", u.sysname, u.release, u.machine, model,
           sysconf(_SC_NPROCESSORS_ONLN));
    if (cpu >= 0)
        printf("- both ends pinned to CPU %d (the idlest at the start)\n", cpu);
    else
        printf("- not pinned: the scheduler places both ends\n");
    printf("- bench compiler: %s; glibc %s; zlib %s\n", __VERSION__, gnu_get_libc_version(),
           zlibVersion());
    printf("- loaded side by side: %s; %s; the traced one also runs switched off "
           "(yakv2_set_trace(0) around its runs)\n",
           traced.label.c_str(), untraced.label.c_str());
    printf("- medians of %d rounds, each run at least %.2f s; stderr to /dev/null, "
           "/dev/console a regular file\n\n",
           rounds, min_time);
}

// Deletes through the base pointer, which is why Runner's destructor is virtual: it closes or
// frees the clients. Clearing the vector keeps the dangling pointers from being used again.
template <typename T> void cleanup(std::vector<T *> &v)
{
    for (T *p : v)
        delete p;
    v.clear();
}

} // namespace

int main(int argc, char **argv)
{
    const char *traced_path = nullptr;
    const char *untraced_path = nullptr;
    const char *data_path = nullptr;
    std::vector<size_t> sizes = {0, 1024, 8156, 64 << 10, 1 << 20, 16 << 20, 64 << 20};
    size_t traced_max = 1 << 20; // each traced 16 MiB run writes two million lines
    // Three cases share this variable: -2 asks for the idlest CPU, -1 ("none") leaves the process
    // unpinned, and 0 or more is the CPU to pin to.
    int cpu = -2;                // default: the idlest CPU this process may use
    size_t conversations = 256;
    int delay_ms = 20;
    double loop_time = 2.0;
    for (int i = 1; i < argc; i++) {
        // Options come in pairs, so the value is fetched before the name is looked at, and one
        // missing at the end is reported for any option.
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v)
            die("%s needs a value", a.c_str());
        i++;
        if (a == "--traced")
            traced_path = v;
        else if (a == "--untraced")
            untraced_path = v;
        else if (a == "--data")
            data_path = v;
        else if (a == "--rounds")
            rounds = std::max(1, atoi(v));
        else if (a == "--min-time")
            min_time = atof(v);
        else if (a == "--traced-max")
            traced_max = strcmp(v, "none") == 0 ? kNoTraced : parse_size(v);
        else if (a == "--conversations")
            conversations = std::max(1, atoi(v));
        else if (a == "--delay")
            delay_ms = std::max(0, atoi(v));
        else if (a == "--loop-time")
            loop_time = atof(v);
        else if (a == "--cpu")
            cpu = strcmp(v, "none") == 0 ? -1 : atoi(v);
        else if (a == "--sizes") {
            sizes.clear();
            std::string list = v;
            size_t at = 0;
            // Splits at the commas. The last item has none, so its end is the end of the string,
            // and `at` then moves one past it and stops the loop: "0,1K" gives 0 and 1024.
            while (at <= list.size()) {
                const size_t comma = std::min(list.find(',', at), list.size());
                sizes.push_back(parse_size(list.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else
            die("unknown option %s", a.c_str());
    }
    if (!traced_path || !untraced_path)
        die("usage: yakv2-bench --traced LIB.so --untraced LIB.so [options]");
    // Checked before anything is forked, unlinked or renamed, because the run replaces /dev/log
    // and writes to /dev/console.
    if (getenv("YAKV2_SANDBOX") == nullptr) {
        fprintf(stdout, "yakv2-bench: run it inside tests/sandbox/sandbox.sh\n");
        return 77;
    }

    if (cpu == -2)
        cpu = idlest_cpus(1)[0];
    if (cpu >= 0 && !pin_to(cpu))
        die("cannot pin to CPU %d: %s", cpu, strerror(errno));
    // Children inherit the affinity; all of them are forked from here on.
    signal(SIGCHLD, SIG_IGN);
    // Mapped before the reader is forked, and shared, so that parent and child see the same
    // counter. An anonymous mapping starts as zeros. Ordinary memory would be copied at the fork
    // and the parent would read 0 for ever.
    syslog_records = static_cast<volatile long *>(
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    spawn(syslog_reader);
    // The sockets are opened before the forks, so the parent learns the ports and each child
    // inherits a socket that is ready. The parent then closes its own copies.
    int tcp = plain_listen(1, &yak_port);
    int lux = plain_listen(0, &lux_port);
    int udp = plain_listen(0, &udp_port);
    if (tcp < 0 || lux < 0 || udp < 0)
        die("cannot listen on loopback");
    spawn([tcp] { plain_yak_peer(tcp); });
    spawn([lux] { plain_lux_responder(lux, 0); });
    spawn([udp] { plain_lux_responder(udp, 1); });
    spawn([delay_ms] { slow_peer(delay_ms); });
    close(tcp);
    close(lux);
    close(udp);
    // Waits up to 5 s, in steps of 10 ms, for the reader to bind its socket. Going on sooner would
    // let the first set_daemon() rename a path that does not exist yet.
    for (int i = 0; i < 500 && access(kLog, F_OK) != 0; i++)
        usleep(10000);

    const int null = open("/dev/null", O_WRONLY);
    // Log lines go to descriptor 2, and a terminal's speed would otherwise dominate their cost.
    // The children forked earlier keep the original stderr.
    dup2(null, 2);
    close(null);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const Lib traced = load(traced_path, "library, traced", true);
    const Lib untraced = load(untraced_path, "library, without trace", false);
    print_header(traced, untraced, cpu);

    // What one line costs; the traced rows measure it again in their own rounds.
    printf("### One log line\n\n");
    printf("| line | no syslog daemon, us | syslog daemon, us |\n|---|---:|---:|\n");
    {
        // Laid out in pairs, without and then with the daemon, since the loop below prints two
        // neighbours as one table line. The console runner stands alone at index 6 because the
        // daemon does not affect it.
        std::vector<Runner *> row = {new BareLineRunner(false),
                                     new BareLineRunner(true),
                                     new LibLineRunner(traced, false),
                                     new LibLineRunner(traced, true),
                                     new LibLineRunner(untraced, false),
                                     new LibLineRunner(untraced, true),
                                     new ConsoleLineRunner()};
        const std::vector<Result> r = measure(row);
        for (size_t i = 0; i + 1 < row.size(); i += 2)
            printf("| %s | %.2f | %.2f |\n", row[i]->name.c_str(), us(r[i].seconds),
                   us(r[i + 1].seconds));
        printf("| %s | %.2f | - |\n\n", row[6]->name.c_str(), us(r[6].seconds));
        cleanup(row);
    }

    FILE *data = data_path ? fopen(data_path, "w") : nullptr;
    if (data)
        fprintf(data, "# bytes_moved plain_MBps untraced_MBps traced_daemon_MBps "
                      "traced_switched_off_MBps\n");
    std::vector<std::string> traced_rows;
    std::vector<std::string> alloc_rows;
    std::vector<std::string> client_rows;
    printf("### YAKv1.1 requests\n\n");
    printf("| request / reply | plain, us | plain, MB/s | without trace, us | without trace, "
           "MB/s | ratio | traced, switched off, us | ratio |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const size_t size : sizes) {
        YakCase yc(size);
        const size_t moved = yc.request + yc.reply;
        std::vector<Runner *> row = {new PlainYakRunner(yc), new LibYakRunner(untraced, yc, true)};
        const bool with_traced = traced_max != kNoTraced && size <= traced_max;
        // Log lines and console lines of one traced request. They are counted here and then passed
        // to the bare runners as their work per step.
        long lines = 0, consoles = 0;
        if (with_traced) {
            auto *t = new LibYakRunner(traced, yc, true);
            const long r0 = records(), c0 = console_bytes();
            (void)t->once();
            lines = records() - r0;
            // The growth of the file divided by the length of one console line, 20 bytes: 60 bytes
            // more means 3 lines.
            consoles = (console_bytes() - c0) / static_cast<long>(sizeof(kConsoleLine) - 1);
            row.push_back(t);
            row.push_back(new LibYakRunner(traced, yc, false));
            // What the same lines cost bare, in the same rounds: the model.
            row.push_back(new BareLineRunner(true, lines));
            row.push_back(new BareLineRunner(false, lines));
            row.push_back(new ConsoleLineRunner(consoles));
        }
        // The switched-off runner comes last, at index 7 with the traced rows and at 2 without
        // them. Its position is kept because the fixed indexes below cannot name it.
        const size_t off = row.size();
        row.push_back(new LibYakRunner(traced, yc, true, true));
        const std::vector<Result> r = measure(row);
        const std::string label = size ? size_name(size) + " / " + size_name(size) : "0 B / 32 B";
        printf("| %s | %.1f | %.1f | %.1f | %.1f | %.3f | %.1f | %.3f |\n", label.c_str(),
               us(r[0].seconds), mbps(moved, r[0].seconds), us(r[1].seconds),
               mbps(moved, r[1].seconds), r[1].seconds / r[0].seconds, us(r[off].seconds),
               r[off].seconds / r[0].seconds);
        if (data)
            fprintf(data, "%zu %.3f %.3f %s %.3f\n", moved, mbps(moved, r[0].seconds),
                    mbps(moved, r[1].seconds),
                    with_traced ? std::to_string(mbps(moved, r[2].seconds)).c_str() : "?",
                    mbps(moved, r[off].seconds));
        if (with_traced) {
            char line[512];
            // r[4]: a request's lines bare with the daemon, r[5] without, r[6] its console lines.
            double model[2];
            // model[0] is without the daemon (r[5]), model[1] with it (r[4]). Each adds the plain
            // request, its log lines and its console lines: 50 + 300 + 10 us gives 360, and a
            // traced request of 396 us then has the ratio 1.100.
            for (int d = 0; d < 2; d++)
                model[d] = r[0].seconds + r[5 - d].seconds + r[6].seconds;
            snprintf(line, sizeof(line),
                     "| %s | %ld | %ld | %.1f | %.1f | %.1f | %.3f | %.1f | %.1f | %.3f |",
                     label.c_str(), lines, consoles, us(r[0].seconds), us(r[2].seconds),
                     us(model[1]), r[2].seconds / model[1], us(r[3].seconds), us(model[0]),
                     r[3].seconds / model[0]);
            traced_rows.push_back(line);
        }
        // Heap allocations of one more request of each build.
        auto *u = static_cast<LibYakRunner *>(row[1]);
        long counted[3] = {0, 0, 0};
        alloc_watch::begin();
        (void)u->once();
        counted[0] = alloc_watch::end().calls;
        alloc_watch::begin();
        (void)static_cast<LibYakRunner *>(row[off])->once();
        counted[2] = alloc_watch::end().calls;
        if (with_traced) {
            auto *t = static_cast<LibYakRunner *>(row[2]);
            alloc_watch::begin();
            (void)t->once();
            counted[1] = alloc_watch::end().calls;
        }
        char line[256];
        snprintf(line, sizeof(line), "| YAKv1.1 request, %s | %ld | %s | %ld |", label.c_str(),
                 counted[0], with_traced ? std::to_string(counted[1]).c_str() : "-", counted[2]);
        alloc_rows.push_back(line);
        cleanup(row);
    }
    if (data)
        fclose(data);

    if (!traced_rows.empty()) {
        printf("\n### YAKv1.1 requests, traced, against the lines they write\n\n");
        printf("| request / reply | lines | console lines | plain, us | traced, daemon, us | "
               "model, us | ratio | traced, no daemon, us | model, us | ratio |\n"
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const std::string &l : traced_rows)
            printf("%s\n", l.c_str());
    }

    printf("\n### LUX exchanges\n\n");
    printf("| payload | plain UDP, us | plain LUX, us | without trace, us | ratio | traced, us | "
           "ratio | traced, switched off, us | ratio |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // The largest payload stays within the 1024-byte reply buffers of the LUX runners.
    for (const int size : {0, 32, 1008}) {
        std::vector<Runner *> row = {
            new PlainUdpRunner(size), new PlainLuxRunner(size), new LibLuxRunner(untraced, size),
            new LibLuxRunner(traced, size), new LibLuxRunner(traced, size, true)};
        const std::vector<Result> r = measure(row);
        printf("| %d B | %.2f | %.2f | %.2f | %.3f | %.2f | %.3f | %.2f | %.3f |\n", size,
               us(r[0].seconds), us(r[1].seconds), us(r[2].seconds), r[2].seconds / r[1].seconds,
               us(r[3].seconds), r[3].seconds / r[1].seconds, us(r[4].seconds),
               r[4].seconds / r[1].seconds);
        long counted[3];
        for (int k = 0; k < 3; k++) {
            // Indexes 2 to 4 are the library runners, in the same order as the columns of the
            // allocation table: without trace, traced, switched off.
            auto *lr = static_cast<LibLuxRunner *>(row[2 + k]);
            alloc_watch::begin();
            (void)lr->once();
            counted[k] = alloc_watch::end().calls;
        }
        char line[256];
        snprintf(line, sizeof(line), "| LUX exchange, %d B | %ld | %ld | %ld |", size, counted[0],
                 counted[1], counted[2]);
        alloc_rows.push_back(line);
        cleanup(row);
    }

    // A whole client's life: creation, connection, disconnection, release.
    for (const Lib *l : {&untraced, &traced}) {
        alloc_watch::begin();
        YakClient *y = lib_yak_client(*l);
        l->yak_disconnect(y);
        l->yak_free(y);
        const long yak = alloc_watch::end().calls;
        alloc_watch::begin();
        // No request is sent on this client, so nothing needs to listen on the port given.
        l->lux_free(l->lux_new("127.0.0.1", "9"));
        const long luxc = alloc_watch::end().calls;
        char line[256];
        snprintf(line, sizeof(line), "| %s: YAK client (new, connect, disconnect, free) | %ld |",
                 l->label.c_str(), yak);
        client_rows.push_back(line);
        snprintf(line, sizeof(line), "| %s: LUX client (new, free) | %ld |", l->label.c_str(),
                 luxc);
        client_rows.push_back(line);
    }
    printf("\n### Heap allocations\n\n| exchange | without trace | traced | traced, switched off "
           "|\n|---|---:|---:|---:|\n");
    for (const std::string &l : alloc_rows)
        printf("%s\n", l.c_str());
    printf("\n| client | allocations |\n|---|---:|\n");
    for (const std::string &l : client_rows)
        printf("%s\n", l.c_str());

    // Runs with the untraced build, so that the cost of log lines does not hide the differences
    // between the three modes.
    many_conversations(untraced, conversations, delay_ms, loop_time);

    // The children loop or sleep without end and have to be told to stop. When the bench ends
    // early through die(), the death signal set in spawn() does this instead.
    for (const pid_t pid : children)
        kill(pid, SIGTERM);
    return 0;
}
