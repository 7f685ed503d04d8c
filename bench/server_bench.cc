// SPDX-License-Identifier: MIT
// The YAK server's figures, in one run on loopback:
//   1. the library's client against the library's server, beside the same
//      client against the plain peer (plain_yak.c, no library code):
//      requests/s and MB/s at each size, rounds taken in turn;
//   2. 10,000 idle associations held by one server thread: the server
//      process's RSS per association;
//   3. requests/s with 1,000 of those associations active at once, every
//      client driven through the step interface from one thread.
//
//   build/bench/yakv2-server-bench [--rounds N] [--idle N] [--active N] [--seconds S]
//                                  [--cpus SERVERS,CLIENT|auto|none]
//                                  [--python bench/python_server.py]
//
// With --python the Python service (yakv2.server, run by /usr/bin/python3
// with the library of this build) is measured beside the C server instead:
// requests/s at 0 B and 1 KiB, and the time of a 16 MiB request.
//
// Defaults: 15 rounds of 0.3 s per size and end, the median of each; MB/s
// counts both directions (the service echoes). Both services run on one
// CPU and the clients on another (--cpus; auto: the two idlest this
// process may use; none: wherever the scheduler puts them). Each end keeps
// one association for all its rounds, warmed by a request of each size
// before that size's rounds, and the rounds alternate which end goes first,
// so that neither is measured cold or always after the other.
//
// Each server runs in a child process of its own, as a service would. The
// figures are printed; nothing is asserted.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cpus.h"
#include "plain.h"
#include "yakv2/log.h"
#include "yakv2/yak/client.h"
#include "yakv2/yak/server.h"

namespace
{

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The service: echoes a request (stored in one reused buffer), answers an
// empty one with 32 bytes, as the plain peer does.
struct Echo {
    std::vector<uint8_t> buf = std::vector<uint8_t>(64u << 20);
    ClientSinkBuffer sink;
    static ClientSink *on_sink(void *user, YakServerRequest *req)
    {
        Echo *e = static_cast<Echo *>(user);
        client_sink_buffer_init(&e->sink, e->buf.data(), static_cast<int>(req->size));
        return &e->sink.base;
    }
    static void on_request(void *user, YakServerRequest *req)
    {
        Echo *e = static_cast<Echo *>(user);
        yak_server_reply_buffer(req, e->buf.data(), req->size ? req->size : 32);
    }
};

// A child serving on a port the kernel picks; the port comes back on a pipe.
pid_t start_library_server(int *port)
{
    int p[2];
    if (pipe(p) < 0)
        exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        yakv2_set_trace(0);
        // Clients abandoned at the end of a run reset their connections: the
        // warnings of that are not the figures'.
        if (!freopen("/dev/null", "w", stderr))
            _exit(1);
        static Echo echo;
        const YakServerHandlers h = {Echo::on_sink, Echo::on_request, nullptr};
        YakServer *s = yak_server_new("127.0.0.1", "0", &h, &echo);
        if (!s)
            _exit(1);
        yak_server_set_max_associations(s, 20000);
        yak_server_set_timeout(s, 0);
        const int bound = yak_server_port(s);
        if (write(p[1], &bound, sizeof(bound)) != sizeof(bound))
            _exit(1);
        close(p[1]);
        yak_server_run(s);
        _exit(0);
    }
    close(p[1]);
    if (read(p[0], port, sizeof(*port)) != sizeof(*port))
        exit(1);
    close(p[0]);
    return pid;
}

// The Python service: its port is the first line it prints.
pid_t start_python_server(const char *script, int *port)
{
    int p[2];
    if (pipe(p) < 0)
        exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execl("/usr/bin/python3", "python3", script, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    char line[32] = {};
    size_t got = 0;
    while (got < sizeof(line) - 1 && read(p[0], line + got, 1) == 1 && line[got] != '\n')
        got++;
    close(p[0]);
    *port = atoi(line);
    if (*port <= 0) {
        fprintf(stderr, "the Python service did not start\n");
        exit(1);
    }
    return pid;
}

pid_t start_plain_peer(int *port)
{
    const int lfd = plain_listen(1, port);
    const pid_t pid = fork();
    if (pid == 0) {
        plain_yak_peer(lfd);
        _exit(0);
    }
    close(lfd);
    return pid;
}

struct Figure {
    double requests_per_s;
    double mb_per_s;
};

// An associated client of the service at `port`, kept for every round.
YakClient *open_client(int port)
{
    const std::string p = std::to_string(port);
    YakClient *c = yak_client_new("127.0.0.1", p.c_str(), 0, 0, nullptr, nullptr);
    c->version = YAK_VERSION_1_1;
    if (yak_client_connect(c) < 0) {
        fprintf(stderr, "cannot connect to port %d\n", port);
        exit(1);
    }
    return c;
}

void close_client(YakClient *c)
{
    yak_client_disconnect(c);
    yak_client_free(c);
}

// Requests of `size` bytes back to back for about `seconds` (one at least).
Figure measure(YakClient *c, size_t size, double seconds)
{
    static std::vector<uint8_t> in(64u << 20, 0x5a), out(64u << 20);
    int n = 0;
    const double t0 = now();
    double t = t0;
    do {
        ClientSourceBuffer src;
        client_source_buffer_init(&src, in.data(), static_cast<int>(size));
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, out.data(), static_cast<int>(out.size()));
        if (yak_client_request(c, 0x10, &src.base, &snk.base) < 0) {
            fprintf(stderr, "request failed\n");
            exit(1);
        }
        n++;
        t = now();
    } while (t - t0 < seconds);
    const double rate = n / (t - t0);
    return {rate, rate * static_cast<double>(size) * 2 / 1e6};
}

// `rounds` rounds of `size` on each of the two clients, which goes first
// alternating, after a request each that is not counted: the medians of
// their requests/s.
std::pair<double, double> compare(YakClient *a, YakClient *b, size_t size, int rounds,
                                  double seconds)
{
    measure(a, size, 0);
    measure(b, size, 0);
    std::vector<double> ra, rb;
    for (int r = 0; r < rounds; r++) {
        if (r % 2 == 0) {
            ra.push_back(measure(a, size, seconds).requests_per_s);
            rb.push_back(measure(b, size, seconds).requests_per_s);
        } else {
            rb.push_back(measure(b, size, seconds).requests_per_s);
            ra.push_back(measure(a, size, seconds).requests_per_s);
        }
    }
    std::sort(ra.begin(), ra.end());
    std::sort(rb.begin(), rb.end());
    return {ra[rounds / 2], rb[rounds / 2]};
}

long rss_kib(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof(line), f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    if (f)
        fclose(f);
    return kib;
}

// A raw association: the three control packets.
int associate_raw(int port)
{
    const int fd = plain_connect(1, port, 20);
    if (fd < 0)
        return -1;
    const uint8_t request[4] = {1, 1, 1, 0};
    uint8_t answer[4];
    const uint8_t confirm[4] = {1, 1, 2, 0};
    if (send(fd, request, 4, MSG_NOSIGNAL) != 4 || recv(fd, answer, 4, MSG_WAITALL) != 4 ||
        answer[2] != 2 || send(fd, confirm, 4, MSG_NOSIGNAL) != 4) {
        close(fd);
        return -1;
    }
    return fd;
}

// `active` clients in one thread, each running requests of `size` bytes
// back to back for `seconds`: requests/s in all.
double many_at_once(int port, int active, size_t size, double seconds)
{
    const std::string p = std::to_string(port);
    std::vector<YakClient *> c(active);
    std::vector<int> rc(active);
    static std::vector<uint8_t> in(8192, 0x33);
    std::vector<std::vector<uint8_t>> out(active, std::vector<uint8_t>(8192));
    std::vector<ClientSourceBuffer> src(active);
    std::vector<ClientSinkBuffer> snk(active);
    for (int i = 0; i < active; i++) {
        c[i] = yak_client_new("127.0.0.1", p.c_str(), 0, 0, nullptr, nullptr);
        c[i]->version = YAK_VERSION_1_1;
        if (yak_client_connect(c[i]) < 0)
            exit(1);
    }
    auto begin = [&](int i) {
        client_source_buffer_init(&src[i], in.data(), static_cast<int>(size));
        client_sink_buffer_init(&snk[i], out[i].data(), static_cast<int>(out[i].size()));
        rc[i] = yak_client_request_start(c[i], 0x10, &src[i].base, &snk[i].base);
    };
    for (int i = 0; i < active; i++)
        begin(i);
    long done = 0;
    const double t0 = now();
    std::vector<struct pollfd> fds(active);
    while (now() - t0 < seconds) {
        for (int i = 0; i < active; i++)
            yak_client_pollfd(c[i], &fds[i]);
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            exit(1);
        for (int i = 0; i < active; i++) {
            if (!fds[i].revents)
                continue;
            rc[i] = yak_client_step(c[i], fds[i].revents);
            if (rc[i] == YAKV2_PENDING)
                continue;
            if (rc[i] < 0)
                exit(1);
            done++;
            begin(i);
        }
    }
    const double rate = static_cast<double>(done) / (now() - t0);
    for (int i = 0; i < active; i++) {
        yak_client_disconnect(c[i]);
        yak_client_free(c[i]);
    }
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 15, idle = 10000, active = 1000;
    double seconds = 0.3;
    const char *python = nullptr;
    std::string cpus = "auto";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds")
            rounds = atoi(argv[i + 1]);
        else if (a == "--idle")
            idle = atoi(argv[i + 1]);
        else if (a == "--active")
            active = atoi(argv[i + 1]);
        else if (a == "--seconds")
            seconds = atof(argv[i + 1]);
        else if (a == "--python")
            python = argv[i + 1];
        else if (a == "--cpus")
            cpus = argv[i + 1];
    }
    if (rounds < 1)
        rounds = 1;
    int server_cpu = -1, client_cpu = -1;
    if (cpus == "auto") {
        const std::vector<int> idle_cpus = idlest_cpus(2);
        server_cpu = idle_cpus[0];
        client_cpu = idle_cpus[1];
    } else if (cpus != "none" && sscanf(cpus.c_str(), "%d,%d", &server_cpu, &client_cpu) != 2) {
        fprintf(stderr, "--cpus SERVERS,CLIENT, auto or none\n");
        return 2;
    }
    yakv2_set_trace(0);
    signal(SIGPIPE, SIG_IGN);
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    // The services (and the plain peer's process for each connection) on
    // one CPU, started from there; then this process's clients on theirs.
    if (server_cpu >= 0 && !pin_to(server_cpu)) {
        perror("sched_setaffinity");
        return 1;
    }
    int server_port = 0, plain_port = 0;
    const pid_t server = start_library_server(&server_port);
    if (python) {
        int python_port = 0;
        const pid_t py = start_python_server(python, &python_port);
        if (client_cpu >= 0)
            pin_to(client_cpu);
        YakClient *c_client = open_client(server_port);
        YakClient *py_client = open_client(python_port);
        printf("| request | C server | Python server |\n|---|---|---|\n");
        for (size_t size : {size_t{0}, size_t{1024}}) {
            const auto [c_rate, py_rate] = compare(c_client, py_client, size, rounds, seconds);
            printf("| %s, requests/s | %.0f | %.0f |\n", size ? "1 KiB" : "0 B", c_rate, py_rate);
        }
        // One 16 MiB request each, three times: the best time.
        double c_best = 1e9, py_best = 1e9;
        for (int r = 0; r < 3; r++) {
            c_best = std::min(c_best, 1 / measure(c_client, 16u << 20, 0).requests_per_s);
            py_best = std::min(py_best, 1 / measure(py_client, 16u << 20, 0).requests_per_s);
        }
        printf("| 16 MiB, seconds | %.3f | %.3f |\n", c_best, py_best);
        close_client(c_client);
        close_client(py_client);
        kill(py, SIGKILL);
        kill(server, SIGKILL);
        waitpid(py, nullptr, 0);
        waitpid(server, nullptr, 0);
        return 0;
    }
    const pid_t plain = start_plain_peer(&plain_port);
    if (client_cpu >= 0)
        pin_to(client_cpu);
    YakClient *plain_client = open_client(plain_port);
    YakClient *server_client = open_client(server_port);

    if (server_cpu >= 0)
        printf("services on CPU %d, clients on CPU %d\n\n", server_cpu, client_cpu);
    printf("| size | plain peer req/s | server req/s | ratio | plain MB/s | server MB/s |\n");
    printf("|---|---|---|---|---|---|\n");
    const size_t sizes[] = {0, 1024, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
    const char *names[] = {"0 B", "1 KiB", "64 KiB", "1 MiB", "16 MiB"};
    for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); k++) {
        // Short rounds in turn, and the median of each: a shared machine's
        // load moves both alike.
        const auto [plain_rate, server_rate] =
            compare(plain_client, server_client, sizes[k], rounds, seconds);
        const double mb = static_cast<double>(sizes[k]) * 2 / 1e6;
        printf("| %s | %.0f | %.0f | %.2fx | %.1f | %.1f |\n", names[k], plain_rate, server_rate,
               server_rate / plain_rate, plain_rate * mb, server_rate * mb);
        fflush(stdout);
    }
    close_client(plain_client);
    close_client(server_client);

    // Idle associations: the server's RSS before and after.
    const long before = rss_kib(server);
    std::vector<int> held;
    for (int i = 0; i < idle; i++) {
        const int fd = associate_raw(server_port);
        if (fd < 0) {
            fprintf(stderr, "association %d failed\n", i);
            break;
        }
        held.push_back(fd);
    }
    usleep(200000);
    const long after = rss_kib(server);
    printf("\n%zu idle associations: server RSS %ld KiB before, %ld KiB after: %.2f KiB each\n",
           held.size(), before, after,
           held.empty() ? 0.0
                        : static_cast<double>(after - before) / static_cast<double>(held.size()));
    fflush(stdout);
    const double rate = many_at_once(server_port, active, 1024, 3.0);
    printf("%d clients active at once beside them, 1 KiB requests: %.0f requests/s\n", active,
           rate);
    for (int fd : held)
        close(fd);
    kill(server, SIGKILL);
    kill(plain, SIGKILL);
    waitpid(server, nullptr, 0);
    waitpid(plain, nullptr, 0);
    return 0;
}
