// SPDX-License-Identifier: MIT
// The YAK server against the library's own client, both driven from one
// poll() loop on the test's thread through their step interfaces; raw
// sockets (with the reference peer's packet encoder, not the library's)
// bring the bad input. Everything runs on loopback, on a port the kernel
// picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "log_lines.h"
#include "yak_wire.h"
#include "yakv2/log.h"
#include "yakv2/yak/client.h"
#include "yakv2/yak/server.h"

namespace
{

using yakv2_test::Bytes;
using yakv2_test::pattern;
using yakv2_test::read_bytes;
using yakv2_test::write_bytes;

// The library's error and warning lines, kept; the rest dropped unwritten.
using Lines = yakv2_test::LogLines;

// The service the tests talk to: stores each request in memory (or in a
// file), answers with the payload and then the opcode's two bytes, or holds
// the request for the test to answer.
struct Service {
    struct Held {
        Bytes in;
        Bytes out;
        ClientSinkBuffer sink;
        ClientSinkFile file_sink;
        ClientSourceFile file_source;
    };
    std::map<YakServerRequest *, std::unique_ptr<Held>> live;
    std::vector<YakServerRequest *> held; // requests left for the test to answer
    bool hold = false;
    std::string dir; // non-empty: files, not memory
    int requests = 0, done_ok = 0, done_failed = 0;
    uint32_t largest_sink = 0; // the largest request a sink was asked for
    std::vector<uint32_t> tokens_seen_first_word;

    static ClientSink *sink(void *user, YakServerRequest *req)
    {
        Service *s = static_cast<Service *>(user);
        s->largest_sink = std::max<uint32_t>(s->largest_sink, req->size);
        auto h = std::make_unique<Held>();
        ClientSink *out;
        if (!s->dir.empty()) {
            const std::string path = s->dir + "/in." + std::to_string(req->association);
            client_sink_file_init(&h->file_sink, strdup(path.c_str()));
            out = &h->file_sink.base;
        } else {
            h->in.resize(req->size);
            client_sink_buffer_init(&h->sink, h->in.data(), static_cast<int>(h->in.size()));
            out = &h->sink.base;
        }
        s->live[req] = std::move(h);
        return out;
    }

    static void request(void *user, YakServerRequest *req)
    {
        Service *s = static_cast<Service *>(user);
        s->requests++;
        uint32_t first;
        memcpy(&first, req->token, sizeof(first));
        s->tokens_seen_first_word.push_back(first);
        if (s->hold) {
            s->held.push_back(req);
            return;
        }
        s->answer(req);
    }

    void answer(YakServerRequest *req)
    {
        Held &h = *live[req];
        if (!dir.empty()) {
            // The reply file: what came in, then the opcode.
            const std::string in = dir + "/in." + std::to_string(req->association);
            const std::string out = dir + "/out." + std::to_string(req->association);
            Bytes data = read_bytes(in);
            data.push_back(static_cast<uint8_t>(req->opcode >> 8));
            data.push_back(static_cast<uint8_t>(req->opcode));
            ASSERT_TRUE(write_bytes(out, data));
            client_source_file_init(&h.file_source, strdup(out.c_str()));
            ASSERT_EQ(yak_server_reply(req, &h.file_source.base), 0);
            return;
        }
        h.out = h.in;
        h.out.push_back(static_cast<uint8_t>(req->opcode >> 8));
        h.out.push_back(static_cast<uint8_t>(req->opcode));
        ASSERT_EQ(yak_server_reply_buffer(req, h.out.data(), static_cast<uint32_t>(h.out.size())),
                  0);
    }

    static void done(void *user, YakServerRequest *req, int result)
    {
        Service *s = static_cast<Service *>(user);
        (result == 0 ? s->done_ok : s->done_failed)++;
        auto it = s->live.find(req);
        if (it == s->live.end())
            return;
        free(const_cast<char *>(it->second->file_sink.path));
        free(const_cast<char *>(it->second->file_source.path));
        s->live.erase(it);
    }
};

// A client's operation under way, stepped by the loop.
struct Op {
    YakClient *client;
    int rc;
};

class ServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        lines_.install();
        start("127.0.0.1");
    }

    void TearDown() override
    {
        for (YakClient *c : clients_) {
            if (c->sock >= 0)
                yak_client_disconnect(c);
            yak_client_free(c);
        }
        if (server_)
            yak_server_free(server_);
        yakv2_set_trace(trace_);
    }

    void start(const char *host)
    {
        if (server_)
            yak_server_free(server_);
        const YakServerHandlers h = {Service::sink, Service::request, Service::done};
        server_ = yak_server_new(host, "0", &h, &service_);
        ASSERT_NE(server_, nullptr) << lines_.text();
        port_ = std::to_string(yak_server_port(server_));
    }

    YakClient *client(uint32_t version, const char *host = "127.0.0.1")
    {
        YakClient *c = yak_client_new(host, port_.c_str(), 0, 0, nullptr, nullptr);
        EXPECT_NE(c, nullptr);
        if (c) {
            c->version = version;
            clients_.push_back(c);
        }
        return c;
    }

    // Steps the server and every pending operation until none is pending, or
    // until `until` says so. No figure of time is asserted: the cap on
    // rounds only stops a test that would hang.
    void drive(std::vector<Op> &ops, const std::function<bool()> &until = nullptr)
    {
        for (int round = 0; round < 2000000; round++) {
            bool pending = false;
            for (const Op &op : ops)
                pending = pending || op.rc == YAKV2_PENDING;
            if (!pending || (until && until()))
                return;
            std::vector<struct pollfd> fds(1);
            int ms = yak_server_pollfd(server_, &fds[0]);
            std::vector<size_t> which;
            for (size_t i = 0; i < ops.size(); i++) {
                if (ops[i].rc != YAKV2_PENDING)
                    continue;
                struct pollfd p;
                const int m = yak_client_pollfd(ops[i].client, &p);
                if (m >= 0 && (ms < 0 || m < ms))
                    ms = m;
                fds.push_back(p);
                which.push_back(i);
            }
            const int ready = poll(fds.data(), fds.size(), ms < 0 || ms > 1000 ? 1000 : ms);
            ASSERT_GE(ready, 0);
            ASSERT_EQ(yak_server_step(server_, fds[0].revents), 0);
            for (size_t k = 0; k < which.size(); k++) {
                Op &op = ops[which[k]];
                if (fds[k + 1].revents || ready == 0)
                    op.rc = yak_client_step(op.client, fds[k + 1].revents);
            }
        }
        FAIL() << "the operations did not end";
    }

    // Steps the server `times` times, each after a short wait for its events.
    void step_server(int times)
    {
        for (int i = 0; i < times; i++) {
            struct pollfd p;
            yak_server_pollfd(server_, &p);
            poll(&p, 1, 10);
            yak_server_step(server_, p.revents);
        }
    }

    // Steps the server until it holds `count` associations.
    void settle(int count)
    {
        for (int i = 0; i < 100 && yak_server_associations(server_) != count; i++) {
            struct pollfd p;
            yak_server_pollfd(server_, &p);
            poll(&p, 1, 20);
            yak_server_step(server_, p.revents);
        }
        ASSERT_EQ(yak_server_associations(server_), count);
    }

    int run(YakClient *c, int rc)
    {
        std::vector<Op> ops = {{c, rc}};
        drive(ops);
        return ops[0].rc;
    }
    int connect(YakClient *c) { return run(c, yak_client_connect_start(c)); }
    int request(YakClient *c, uint16_t opcode, ClientSource *src, ClientSink *snk)
    {
        return run(c, yak_client_request_start(c, opcode, src, snk));
    }

    // The endpoints of a request from memory to memory, which must live as
    // long as the request.
    struct Ends {
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
    };
    // Begins by steps the request of `in` into `out`, made the size of its
    // echo; the operation, for drive().
    static Op begin_echo(YakClient *c, uint16_t opcode, const Bytes &in, Bytes &out, Ends &ends)
    {
        client_source_buffer_init(&ends.src, in.data(), static_cast<int>(in.size()));
        out.assign(in.size() + 2, 0);
        client_sink_buffer_init(&ends.snk, out.data(), static_cast<int>(out.size()));
        return {c, yak_client_request_start(c, opcode, &ends.src.base, &ends.snk.base)};
    }

    // One request from memory to memory; the reply as the client stored it.
    int echo(YakClient *c, uint16_t opcode, const Bytes &in, Bytes &out)
    {
        Ends ends;
        const int n = run(c, begin_echo(c, opcode, in, out, ends).rc);
        if (n >= 0)
            out.resize(static_cast<size_t>(n));
        return n;
    }

    static Bytes expected(const Bytes &in, uint16_t opcode)
    {
        Bytes e = in;
        e.push_back(static_cast<uint8_t>(opcode >> 8));
        e.push_back(static_cast<uint8_t>(opcode));
        return e;
    }

    // A raw TCP connection to the server.
    int raw()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(yak_server_port(server_)));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)), 0);
        raws_.push_back(fd);
        return fd;
    }

    // Steps the server until the raw connection has `n` bytes or its end;
    // what arrived.
    Bytes raw_read(int fd, size_t n, bool *ended = nullptr)
    {
        Bytes got;
        if (ended)
            *ended = false;
        for (int round = 0; round < 20000 && got.size() < n; round++) {
            struct pollfd fds[2];
            const int ms = yak_server_pollfd(server_, &fds[0]);
            fds[1] = {fd, POLLIN, 0};
            poll(fds, 2, ms < 0 || ms > 100 ? 100 : ms);
            yak_server_step(server_, fds[0].revents);
            if (fds[1].revents) {
                uint8_t buf[8192];
                const ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
                if (r <= 0) {
                    if (ended)
                        *ended = true;
                    break;
                }
                got.insert(got.end(), buf, buf + r);
            }
        }
        return got;
    }

    void raw_send(int fd, const Bytes &b)
    {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // Associates a raw connection in `minor`; true when the server answered.
    bool raw_associate(int fd, uint8_t minor)
    {
        raw_send(fd, {1, minor, YAK_CODE_ASSOC_REQUEST, 0});
        const Bytes answer = raw_read(fd, 4);
        raw_send(fd, {1, minor, YAK_CODE_ASSOC_RESPONSE, 0});
        return answer == Bytes({1, minor, YAK_CODE_ASSOC_RESPONSE, 0});
    }

    ~ServerTest() override
    {
        for (int fd : raws_)
            close(fd);
    }

    Lines lines_;
    Service service_;
    YakServer *server_ = nullptr;
    std::string port_;
    std::vector<YakClient *> clients_;
    std::vector<int> raws_;
    int trace_ = yakv2_trace();
};

struct Exchange {
    uint32_t version;
    size_t size;
};

// What gtest shows of a row (its padding bytes are not to be read).
void PrintTo(const Exchange &x, std::ostream *os)
{
    *os << (x.version == YAK_VERSION_1_0 ? "YAKv1.0 " : "YAKv1.1 ") << x.size << " B";
}

class ServerConversation : public ServerTest, public ::testing::WithParamInterface<Exchange>
{
};

// Requests of every size the dialect carries, from memory to memory; in
// YAKv1.1 the token the client holds is the one the handler sees.
TEST_P(ServerConversation, RequestAndReplyArriveWhole)
{
    const Exchange x = GetParam();
    if (x.size > 1000000)
        yakv2_set_trace(0); // hundreds of thousands of lines otherwise
    YakClient *c = client(x.version);
    ASSERT_EQ(connect(c), 0) << lines_.text();
    const Bytes in = pattern(x.size, static_cast<uint32_t>(x.size));
    for (uint16_t opcode : {uint16_t{0x1234}, uint16_t{0x0102}}) {
        Bytes out;
        ASSERT_EQ(echo(c, opcode, in, out), static_cast<int>(in.size() + 2)) << lines_.text();
        EXPECT_TRUE(out == expected(in, opcode));
    }
    EXPECT_EQ(service_.requests, 2);
    EXPECT_EQ(service_.done_ok, 2);
    uint8_t zero[YAK_TOKEN_SIZE] = {};
    if (x.version == YAK_VERSION_1_1) {
        EXPECT_NE(memcmp(c->token, zero, sizeof(zero)), 0);
        uint32_t first;
        memcpy(&first, c->token, sizeof(first));
        EXPECT_EQ(service_.tokens_seen_first_word[0], first);
    }
    ASSERT_EQ(run(c, yak_client_disconnect_start(c)), 0);
    settle(0);
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ServerConversation,
    ::testing::Values(Exchange{YAK_VERSION_1_0, 0}, Exchange{YAK_VERSION_1_0, 1},
                      Exchange{YAK_VERSION_1_0, YAK_MAX_PAYLOAD - 2}, Exchange{YAK_VERSION_1_1, 0},
                      Exchange{YAK_VERSION_1_1, 1}, Exchange{YAK_VERSION_1_1, YAK_MAX_PAYLOAD},
                      Exchange{YAK_VERSION_1_1, YAK_MAX_PAYLOAD + 1},
                      Exchange{YAK_VERSION_1_1, 20000}, Exchange{YAK_VERSION_1_1, 1 << 20},
                      Exchange{YAK_VERSION_1_1, 64u << 20}));

// Files on both ends: the client's source file lands in the server's sink
// file, and the server's reply file in the client's; over IPv6 too.
TEST_F(ServerTest, FilesOnBothEndsOverBothFamilies)
{
    yakv2_set_trace(0);
    char dir[] = "/tmp/yakv2-server-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    service_.dir = dir;
    for (const char *host : {"127.0.0.1", "::1"}) {
        start(host);
        YakClient *c = client(YAK_VERSION_1_1, host);
        if (connect(c) != 0 && std::string(host) == "::1" && lines_.has("connect")) {
            GTEST_SKIP() << "no IPv6 loopback here: " << lines_.text();
        }
        const Bytes in = pattern(3u << 20, 7);
        const std::string src_path = std::string(dir) + "/request";
        const std::string snk_path = std::string(dir) + "/reply";
        ASSERT_TRUE(write_bytes(src_path, in));
        ClientSourceFile src;
        client_source_file_init(&src, src_path.c_str());
        ClientSinkFile snk;
        client_sink_file_init(&snk, snk_path.c_str());
        ASSERT_EQ(request(c, 0x0201, &src.base, &snk.base), static_cast<int>(in.size() + 2))
            << lines_.text();
        EXPECT_TRUE(read_bytes(snk_path) == expected(in, 0x0201));
    }
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
    const std::string rm = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(rm.c_str()), 0);
}

// A request the handler holds does not hold up another association; its
// late reply still reaches its client.
TEST_F(ServerTest, LateReplyWhileOthersGoOn)
{
    YakClient *slow = client(YAK_VERSION_1_1);
    YakClient *quick = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(slow), 0);
    ASSERT_EQ(connect(quick), 0);
    service_.hold = true;
    const Bytes in = pattern(30000, 1);
    Bytes out;
    Ends ends;
    std::vector<Op> ops = {begin_echo(slow, 7, in, out, ends)};
    drive(ops, [&] { return service_.held.size() == 1; });
    ASSERT_EQ(service_.held.size(), 1u);
    YakServerRequest *late = service_.held[0];
    service_.held.clear();

    service_.hold = false;
    for (int i = 0; i < 3; i++) {
        Bytes quick_out;
        const Bytes quick_in = pattern(9000, 10 + i);
        ASSERT_EQ(echo(quick, 8, quick_in, quick_out), 9002) << lines_.text();
    }
    EXPECT_EQ(ops[0].rc, YAKV2_PENDING);
    service_.answer(late);
    drive(ops);
    ASSERT_EQ(ops[0].rc, static_cast<int>(in.size() + 2)) << lines_.text();
    EXPECT_TRUE(out == expected(in, 7));
    EXPECT_EQ(service_.done_ok, 4);
}

// A request whose client has gone is over when it is answered: the reply
// call says so and the done handler runs with -1.
TEST_F(ServerTest, AnswerAfterTheClientLeft)
{
    YakClient *c = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(c), 0);
    service_.hold = true;
    const Bytes in = pattern(100, 2);
    Bytes out;
    Ends ends;
    std::vector<Op> ops = {begin_echo(c, 7, in, out, ends)};
    drive(ops, [&] { return service_.held.size() == 1; });
    ASSERT_EQ(service_.held.size(), 1u);
    ASSERT_EQ(yak_client_disconnect(c), 0); // abandoned: the socket closes
    settle(0);
    YakServerRequest *req = service_.held[0];
    EXPECT_EQ(service_.done_failed, 0); // the request is still the handler's
    EXPECT_EQ(yak_server_reply_error(req, 0x42), -1);
    EXPECT_EQ(service_.done_failed, 1);
    EXPECT_EQ(service_.done_ok, 0);
}

// A thousand clients at once, each associating, asking and leaving, all
// from this one thread.
TEST_F(ServerTest, ThousandAssociationsInOneThread)
{
    constexpr int kClients = 1000;
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 2 * kClients + 64)
        GTEST_SKIP() << "needs " << 2 * kClients + 64 << " descriptors, the hard limit is "
                     << lim.rlim_max;
    const rlim_t was = lim.rlim_cur;
    lim.rlim_cur = 2 * kClients + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    yakv2_set_trace(0);
    std::vector<Op> ops;
    for (int i = 0; i < kClients; i++) {
        YakClient *c = client(i % 2 ? YAK_VERSION_1_1 : YAK_VERSION_1_0);
        ASSERT_NE(c, nullptr);
        ops.push_back({c, yak_client_connect_start(c)});
    }
    drive(ops);
    EXPECT_EQ(yak_server_associations(server_), kClients);
    std::vector<Bytes> ins(kClients), outs(kClients);
    std::vector<ClientSourceBuffer> srcs(kClients);
    std::vector<ClientSinkBuffer> snks(kClients);
    for (int i = 0; i < kClients; i++) {
        ASSERT_EQ(ops[i].rc, 0) << i << ": " << lines_.text();
        ins[i] = pattern(100 + i, i);
        outs[i].resize(ins[i].size() + 2);
        client_source_buffer_init(&srcs[i], ins[i].data(), static_cast<int>(ins[i].size()));
        client_sink_buffer_init(&snks[i], outs[i].data(), static_cast<int>(outs[i].size()));
        ops[i].rc = yak_client_request_start(ops[i].client, static_cast<uint16_t>(i), &srcs[i].base,
                                             &snks[i].base);
    }
    drive(ops);
    for (int i = 0; i < kClients; i++) {
        ASSERT_EQ(ops[i].rc, static_cast<int>(ins[i].size() + 2)) << i << ": " << lines_.text();
        ASSERT_TRUE(outs[i] == expected(ins[i], static_cast<uint16_t>(i))) << i;
    }
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
    for (YakClient *c : clients_) {
        yak_client_disconnect(c);
        yak_client_free(c);
    }
    clients_.clear();
    yak_server_free(server_);
    server_ = nullptr;
    lim.rlim_cur = was;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// A table row's name in gtest's words: its own, letters and digits kept.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row> &row)
{
    std::string n;
    for (const char *p = row.param.name; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// Each kind of bad input ends its own association at most: an association
// made before it still works, and a new one after it succeeds.
struct BadInput {
    const char *name;
    bool associate;      // associate (YAKv1.1) before sending the bytes
    Bytes (*bytes)();    // what the raw client sends
    bool closed;         // the server ends the association (else: an error code)
    uint8_t answer_code; // with `closed`: a control code seen before the end (0: none)
    const char *line;    // part of the server's warning line
};

void PrintTo(const BadInput &b, std::ostream *os)
{
    *os << b.name;
}

Bytes push(uint32_t total, uint32_t cursor, size_t len, bool placeholder = true)
{
    static Bytes payload;
    payload = pattern(len, 5);
    yakv2_tools::YakOutPacket o;
    o.flags = YAK_FLAG_PUSH;
    o.opcode = 9;
    o.tid = 1;
    o.total_size = total;
    o.cursor = cursor;
    o.checksum = yakv2_tools::crc32_of(payload.data(), payload.size());
    o.payload = payload.data();
    o.payload_len = len;
    return yakv2_tools::yak_encode(o, placeholder);
}

const BadInput kBadInputs[] = {
    {"bad checksum", true,
     [] {
         Bytes b = push(100, 0, 100);
         b[40] ^= 1;
         return b;
     },
     true, 0, "a packet with a wrong checksum"},
    {"checksum without the placeholder", true, [] { return push(100, 0, 100, false); }, true, 0,
     "a packet with a wrong checksum"},
    {"unknown major version", false,
     [] {
         return Bytes{2, 1, YAK_CODE_ASSOC_REQUEST, 0};
     },
     true, YAK_CODE_DISASSOC, "asks for version 2.1: refused"},
    {"unknown minor version", false,
     [] {
         return Bytes{1, 2, YAK_CODE_ASSOC_REQUEST, 0};
     },
     true, YAK_CODE_DISASSOC, "asks for version 1.2: refused"},
    {"size beyond the packet", true,
     [] {
         Bytes b = push(100, 0, 100);
         b[4] = 0xff;
         b[5] = 0xff;
         return b;
     },
     true, 0, "a packet size the packet buffer cannot hold"},
    {"garbage", false,
     [] {
         const char text[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         return Bytes(text, text + sizeof(text) - 1);
     },
     true, 0, "control code 54 out of place: closed"},
    {"business before the association", false, [] { return push(10, 0, 10); }, true, 0,
     "a business packet before the association"},
    {"disconnect mid-chunk", true,
     [] {
         Bytes b = push(20000, 0, 8156);
         b.resize(3000);
         return b;
     },
     true, 0, "left in the middle of a packet"},
    {"a request that announces 4 GiB", true, [] { return push(0xffffffffu, 0, 8156); }, false,
     YAK_SERVER_ERROR_REQUEST_TOO_LARGE, "a request of 4294967295 bytes is over the limit"},
    {"a request that begins beyond its start", true, [] { return push(20000, 8156, 100); }, false,
     YAK_SERVER_ERROR_CHUNK_OUT_OF_PLACE, "a request begins at 8156"},
    {"a chunk longer than its request", true, [] { return push(10, 0, 100); }, false,
     YAK_SERVER_ERROR_CHUNK_OUT_OF_PLACE, "a chunk beyond the request's size"},
    // No sink may be asked to hold what a refused request announces.
    {"4 GiB announced beyond its start", true, [] { return push(0xfffffff0u, 8156, 100); }, false,
     YAK_SERVER_ERROR_REQUEST_TOO_LARGE, "a request of 4294967280 bytes is over the limit"},
};

class ServerBadInput : public ServerTest, public ::testing::WithParamInterface<BadInput>
{
};

TEST_P(ServerBadInput, EndsOnlyItsOwnAssociation)
{
    const BadInput &bad = GetParam();
    YakClient *before = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(before), 0);
    const int fd = raw();
    if (bad.associate) {
        ASSERT_TRUE(raw_associate(fd, YAK_VERSION_1_1));
    }
    raw_send(fd, bad.bytes());
    if (std::string(bad.name) == "disconnect mid-chunk")
        shutdown(fd, SHUT_WR);
    bool ended = false;
    if (bad.closed) {
        const Bytes got = raw_read(fd, 1 << 20, &ended);
        EXPECT_TRUE(ended);
        if (bad.answer_code) {
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(got[2], bad.answer_code);
        }
    } else {
        // One business packet back, with the error code, and the
        // association open.
        const Bytes got = raw_read(fd, YAK_CTRL_HDR_SIZE + YAK_BUSINESS_HDR_SIZE, &ended);
        ASSERT_EQ(got.size(), 36u);
        EXPECT_EQ(got[2], YAK_CODE_BUSINESS);
        EXPECT_EQ(got[16 + 5], bad.answer_code);
        EXPECT_FALSE(ended);
    }
    EXPECT_TRUE(lines_.has(bad.line)) << lines_.text();
    // No handler is asked to take what a refused request announces.
    EXPECT_LE(service_.largest_sink, YAK_SERVER_DEFAULT_MAX_REQUEST);

    Bytes out;
    const Bytes in = pattern(20000, 3);
    ASSERT_EQ(echo(before, 3, in, out), 20002) << lines_.text();
    YakClient *after = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(after), 0) << lines_.text();
    ASSERT_EQ(echo(after, 4, in, out), 20002) << lines_.text();
    EXPECT_TRUE(out == expected(in, 4));
}

INSTANTIATE_TEST_SUITE_P(Table, ServerBadInput, ::testing::ValuesIn(kBadInputs),
                         row_name<BadInput>);

// The limits refuse with a line, and what is within them still works.
TEST_F(ServerTest, LimitsRefuseClearly)
{
    ASSERT_EQ(yak_server_set_max_associations(server_, 2), 0);
    ASSERT_EQ(yak_server_set_max_request(server_, 1000), 0);
    YakClient *a = client(YAK_VERSION_1_1);
    YakClient *b = client(YAK_VERSION_1_0);
    YakClient *c = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(a), 0);
    ASSERT_EQ(connect(b), 0);
    EXPECT_EQ(connect(c), -1);
    EXPECT_TRUE(lines_.has("2 associations already: a new one is refused")) << lines_.text();
    EXPECT_TRUE(lines_.has("Error: Received YAK packet with unexpected control code 06"))
        << lines_.text();

    for (YakClient *x : {a, b}) {
        Bytes out;
        EXPECT_EQ(echo(x, 5, pattern(1001, 1), out), -1);
        ASSERT_EQ(echo(x, 5, pattern(1000, 1), out), 1002) << lines_.text();
    }
    EXPECT_TRUE(lines_.has("a request of 1001 bytes is over the limit of 1000: refused"));
    EXPECT_TRUE(lines_.has("Error: Received YAK packet with business error code 25"));

    // A silent client is let go once the time-out has passed.
    ASSERT_EQ(run(a, yak_client_disconnect_start(a)), 0);
    settle(1);
    ASSERT_EQ(yak_server_set_timeout(server_, 1), 0);
    const int fd = raw();
    bool ended = false;
    raw_read(fd, 1, &ended);
    for (int i = 0; i < 100 && !ended; i++)
        raw_read(fd, 1, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(lines_.has("silent for 1 seconds: closed")) << lines_.text();
}

// A packet of the request `in` (opcode 9): a pushed chunk of `len` bytes
// at `cursor`, or a pull at `cursor`.
Bytes request_packet(const Bytes &in, uint8_t flags, uint32_t cursor, size_t len)
{
    yakv2_tools::YakOutPacket o;
    o.flags = flags;
    o.opcode = 9;
    o.tid = 1;
    o.total_size = flags == YAK_FLAG_PUSH ? static_cast<uint32_t>(in.size()) : 0;
    o.checksum = flags == YAK_FLAG_PUSH ? yakv2_tools::crc32_of(in.data(), in.size()) : 0;
    o.cursor = cursor;
    o.payload = len ? in.data() + cursor : nullptr;
    o.payload_len = len;
    return yakv2_tools::yak_encode(o);
}

// A client's packets may arrive in any pieces: cut inside the head, at its
// end, inside the business header and inside the payload, a pushed chunk
// and a pull each still get their answer, and the payload is whole.
TEST_F(ServerTest, PacketsInPieces)
{
    const Bytes in = pattern(9000, 8);
    auto packet = [&](uint8_t flags, uint32_t cursor, size_t len) {
        return request_packet(in, flags, cursor, len);
    };
    // The server steps between the pieces, so that each is a receive of its own.
    auto send_cut = [&](int fd, const Bytes &b, size_t cut) {
        raw_send(fd, Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(cut)));
        step_server(3);
        raw_send(fd, Bytes(b.begin() + static_cast<ptrdiff_t>(cut), b.end()));
    };
    const Bytes want = expected(in, 9);
    for (size_t cut : {1, 3, 4, 15, 16, 17, 35, 100}) {
        SCOPED_TRACE(cut);
        const int fd = raw();
        ASSERT_TRUE(raw_associate(fd, YAK_VERSION_1_1));
        raw_send(fd, packet(YAK_FLAG_PUSH, 0, YAK_MAX_PAYLOAD));
        const Bytes ack = raw_read(fd, YAK_CTRL_HDR_SIZE + YAK_BUSINESS_HDR_SIZE);
        ASSERT_EQ(ack.size(), 36u) << lines_.text();
        EXPECT_EQ(ack[16 + 4], YAK_FLAG_PUSH_REPLY);

        send_cut(fd, packet(YAK_FLAG_PUSH, YAK_MAX_PAYLOAD, in.size() - YAK_MAX_PAYLOAD), cut);
        const Bytes first = raw_read(fd, YAK_PACKET_SIZE);
        ASSERT_EQ(first.size(), size_t{YAK_PACKET_SIZE}) << lines_.text();
        EXPECT_EQ(first[16 + 5], 0);
        const Bytes pull = packet(YAK_FLAG_PULL, YAK_MAX_PAYLOAD, 0);
        send_cut(fd, pull, std::min(cut, pull.size() - 1));
        const size_t rest = want.size() - YAK_MAX_PAYLOAD;
        const Bytes last = raw_read(fd, 36 + rest);
        ASSERT_EQ(last.size(), 36 + rest) << lines_.text();
        Bytes got(first.begin() + 36, first.end());
        got.insert(got.end(), last.begin() + 36, last.end());
        EXPECT_TRUE(got == want);
        raw_send(fd, {1, YAK_VERSION_1_1, YAK_CODE_DISASSOC, 0});
        bool ended = false;
        raw_read(fd, 1, &ended);
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(service_.done_ok, 8);
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
}

// A client may send ahead of the answers: its next packets, whole or in
// part, in the same segment as the end of one. Each row cuts one
// conversation (a request of two chunks, the pull of the second reply
// chunk, the disassociation) into sends at these offsets, the server
// stepping between them; it answers every packet in order and ends on the
// disassociation, whether the request's answer comes from inside the
// handler or later.
struct SentAhead {
    const char *name;
    std::vector<size_t> cuts;
    bool answer_later;
};

void PrintTo(const SentAhead &row, std::ostream *os)
{
    *os << row.name;
}

// The conversation's packets: 8192 + 880 + 36 + 4 bytes.
constexpr size_t kFirstEnd = 8192, kSecondEnd = kFirstEnd + 880, kPullEnd = kSecondEnd + 36;

const SentAhead kSentAhead[] = {
    {"everything in one send", {}, false},
    {"everything in one send, answered later", {}, true},
    {"the pull and the disassociation together", {kFirstEnd, kSecondEnd}, false},
    {"the next head in pieces", {kFirstEnd + 3, kFirstEnd + 10, kPullEnd}, false},
    {"the next business header in part", {kFirstEnd + 20}, false},
    {"the next payload in part, answered later", {kFirstEnd + 500, kSecondEnd + 2}, true},
    {"a first chunk in part, then the rest with all after it", {100}, false},
    {"the disassociation in part", {kPullEnd + 2}, false},
};

class ServerSentAhead : public ServerTest, public ::testing::WithParamInterface<SentAhead>
{
};

TEST_P(ServerSentAhead, EveryPacketIsAnsweredInOrder)
{
    const SentAhead &row = GetParam();
    service_.hold = row.answer_later;
    const Bytes in = pattern(9000, 8);
    Bytes stream = request_packet(in, YAK_FLAG_PUSH, 0, YAK_MAX_PAYLOAD);
    for (const Bytes &b :
         {request_packet(in, YAK_FLAG_PUSH, YAK_MAX_PAYLOAD, 9000 - YAK_MAX_PAYLOAD),
          request_packet(in, YAK_FLAG_PULL, YAK_MAX_PAYLOAD, 0),
          Bytes{1, YAK_VERSION_1_1, YAK_CODE_DISASSOC, 0}})
        stream.insert(stream.end(), b.begin(), b.end());
    ASSERT_EQ(stream.size(), kPullEnd + 4);

    const int fd = raw();
    ASSERT_TRUE(raw_associate(fd, YAK_VERSION_1_1));
    size_t at = 0;
    for (size_t cut : row.cuts) {
        raw_send(fd, Bytes(stream.begin() + static_cast<ptrdiff_t>(at),
                           stream.begin() + static_cast<ptrdiff_t>(cut)));
        at = cut;
        step_server(3);
    }
    raw_send(fd, Bytes(stream.begin() + static_cast<ptrdiff_t>(at), stream.end()));
    if (row.answer_later) {
        // Nothing more comes from the client: what it sent ahead waits
        // until the answer has left, then is taken without it.
        for (int i = 0; i < 100 && service_.held.empty(); i++)
            step_server(1);
        ASSERT_EQ(service_.held.size(), 1u) << lines_.text();
        service_.answer(service_.held[0]);
    }

    const Bytes want = expected(in, 9);
    const size_t rest = want.size() - YAK_MAX_PAYLOAD;
    bool ended = false;
    const Bytes got = raw_read(fd, 36 + YAK_PACKET_SIZE + 36 + rest + 1, &ended);
    EXPECT_TRUE(ended) << lines_.text();
    ASSERT_EQ(got.size(), 36 + YAK_PACKET_SIZE + 36 + rest) << lines_.text();
    EXPECT_EQ(got[16 + 4], YAK_FLAG_PUSH_REPLY);
    const Bytes first(got.begin() + 36, got.begin() + 36 + YAK_PACKET_SIZE);
    const Bytes last(got.begin() + 36 + YAK_PACKET_SIZE, got.end());
    EXPECT_EQ(first[16 + 5], 0);
    EXPECT_EQ(last[16 + 5], 0);
    Bytes reply(first.begin() + 36, first.end());
    reply.insert(reply.end(), last.begin() + 36, last.end());
    EXPECT_TRUE(reply == want);
    EXPECT_EQ(service_.done_ok, 1);
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(Table, ServerSentAhead, ::testing::ValuesIn(kSentAhead),
                         row_name<SentAhead>);

// Without a sink handler a request of one packet is handed over in the
// packet itself, and may be answered with those very bytes; a longer one
// has nowhere to go and is refused.
TEST_F(ServerTest, PayloadInThePacketWithoutASink)
{
    yak_server_free(server_);
    const YakServerHandlers h = {nullptr,
                                 [](void *, YakServerRequest *req) {
                                     ASSERT_NE(req->payload, nullptr);
                                     yak_server_reply_buffer(req, req->payload, req->size);
                                 },
                                 nullptr};
    server_ = yak_server_new("127.0.0.1", "0", &h, nullptr);
    ASSERT_NE(server_, nullptr);
    port_ = std::to_string(yak_server_port(server_));
    for (uint32_t version : {YAK_VERSION_1_0, YAK_VERSION_1_1}) {
        YakClient *c = client(version);
        ASSERT_EQ(connect(c), 0) << lines_.text();
        for (size_t n : {size_t{1}, size_t{YAK_MAX_PAYLOAD}}) {
            const Bytes in = pattern(n, 4);
            Bytes out;
            ASSERT_EQ(echo(c, 6, in, out), static_cast<int>(n)) << lines_.text();
            EXPECT_TRUE(out == in);
        }
    }
    Bytes out;
    EXPECT_EQ(echo(clients_.back(), 6, pattern(YAK_MAX_PAYLOAD + 1, 4), out), -1);
    EXPECT_TRUE(lines_.has("no sink for a request of 8157 bytes")) << lines_.text();
    EXPECT_TRUE(lines_.has("Error: Received YAK packet with business error code 26"));
}

// A handler may answer and stop the server, but not step or run it from
// inside; the request it answers is unharmed.
TEST_F(ServerTest, HandlersMayNotStepTheServer)
{
    yak_server_free(server_);
    static int refused;
    refused = 0;
    const YakServerHandlers h = {nullptr,
                                 [](void *, YakServerRequest *req) {
                                     refused += yak_server_step(req->server, 0) == -1;
                                     refused += yak_server_run(req->server) == -1;
                                     yak_server_free(req->server); // refused: in use
                                     yak_server_reply_buffer(req, req->payload, req->size);
                                     EXPECT_EQ(yak_server_reply_error(req, 1), -1);
                                 },
                                 nullptr};
    server_ = yak_server_new("127.0.0.1", "0", &h, nullptr);
    ASSERT_NE(server_, nullptr);
    port_ = std::to_string(yak_server_port(server_));
    YakClient *c = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(c), 0);
    Bytes out;
    ASSERT_EQ(echo(c, 6, pattern(50, 1), out), 50) << lines_.text();
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(lines_.has("Error: yak_server_step: called from a handler"));
    EXPECT_TRUE(lines_.has("Error: yak_server_run: called from a handler"));
    EXPECT_TRUE(lines_.has("Error: yak_server_free: called from a handler"));
    EXPECT_TRUE(
        lines_.has("Error: yak_server_reply_error: the request is not waiting for its answer"));
}

// A YAKv1.0 reply has one packet: a longer one becomes an error code.
TEST_F(ServerTest, LongReplyInOnePacketDialectIsAnErrorCode)
{
    YakClient *c = client(YAK_VERSION_1_0);
    ASSERT_EQ(connect(c), 0);
    Bytes out;
    EXPECT_EQ(echo(c, 5, pattern(YAK_MAX_PAYLOAD - 1, 1), out), -1);
    EXPECT_TRUE(lines_.has("a YAKv1.0 reply of 8157 bytes does not fit one packet"))
        << lines_.text();
    EXPECT_TRUE(lines_.has("Error: Received YAK packet with business error code 11"));
    ASSERT_EQ(echo(c, 5, pattern(10, 1), out), 12);
}

} // namespace

// The packet hook, as a misbehaving test service uses it. The hook here
// bends the answers of the associations the test names.
struct Bender {
    // By association: what becomes of its answer packets.
    std::map<uint32_t, int> verdict;
    std::map<uint32_t, int> delay_ms;
    bool push_last = false; // answer the last chunk with a PUSH reply
    std::map<uint32_t, unsigned> pushed_at;
    int controls = 0, answers = 0;

    static int hook(void *user, YakServerPacket *p)
    {
        Bender *b = static_cast<Bender *>(user);
        if (!p->request) {
            b->controls++;
            return YAK_SERVER_PACKET_SEND;
        }
        b->answers++;
        uint8_t *bytes = p->bytes;
        if (b->delay_ms.count(p->association))
            p->delay_ms = b->delay_ms[p->association];
        // The first reply chunk (a PULL reply at cursor 0) becomes a PUSH
        // reply to the last chunk, once; the pull that follows gets it.
        const bool first_chunk = bytes[20] == YAK_FLAG_PULL_REPLY && bytes[21] == 0 &&
                                 bytes[32] == 0 && bytes[33] == 0 && bytes[34] == 0 &&
                                 bytes[35] == 0;
        const auto at = b->pushed_at.find(p->association);
        if (b->push_last && first_chunk &&
            (at == b->pushed_at.end() || at->second + 1 != p->index)) {
            b->pushed_at[p->association] = p->index;
            yakv2_tools::YakOutPacket o;
            o.type = bytes[16];
            o.opcode = static_cast<uint16_t>(bytes[18] | bytes[19] << 8);
            o.tid = static_cast<uint16_t>(bytes[22] << 8 | bytes[23]);
            o.flags = YAK_FLAG_PUSH_REPLY;
            o.cursor = p->request->size;
            const Bytes push = yakv2_tools::yak_encode(o);
            memcpy(bytes, push.data(), push.size());
            p->length = static_cast<uint32_t>(push.size());
            return YAK_SERVER_PACKET_UNSENT;
        }
        const auto v = b->verdict.find(p->association);
        if (v == b->verdict.end())
            return YAK_SERVER_PACKET_SEND;
        if (v->second == YAK_SERVER_PACKET_CLOSE)
            p->length /= 2;
        return v->second;
    }
};

class ServerPacketHook : public ServerTest
{
  protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        yak_server_set_packet_hook(server_, Bender::hook, &bender_);
    }
    Bender bender_;
};

// A reply chunk the hook has counted as unsent is what the client's pull
// gets: a PUSH reply to the last chunk, then the whole reply at the pull,
// for a reply of one chunk and of several, and the token.
TEST_F(ServerPacketHook, UnsentChunkGoesAtThePull)
{
    bender_.push_last = true;
    YakClient *c = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(c), 0) << lines_.text();
    for (size_t size : {size_t{1}, size_t{3 * YAK_MAX_PAYLOAD + 5}}) {
        const Bytes in = pattern(size, static_cast<uint32_t>(size));
        Bytes out;
        ASSERT_EQ(echo(c, 9, in, out), static_cast<int>(size + 2)) << lines_.text();
        EXPECT_TRUE(out == expected(in, 9)) << size;
    }
    EXPECT_EQ(service_.done_ok, 2);
}

// A packet held back holds up its own association only: another one is
// served from start to end meanwhile, and the held reply arrives after.
TEST_F(ServerPacketHook, DelayHoldsUpOnlyItsAssociation)
{
    YakClient *slow = client(YAK_VERSION_1_1);
    YakClient *quick = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(slow), 0);
    bender_.delay_ms[1] = 60 * 1000;
    const Bytes in = pattern(20000, 3);
    Bytes out;
    Ends ends;
    std::vector<Op> ops = {begin_echo(slow, 7, in, out, ends)};
    drive(ops, [&] { return bender_.answers == 1; });
    ASSERT_EQ(bender_.answers, 1); // the first chunk's answer, held

    ASSERT_EQ(connect(quick), 0);
    for (int i = 0; i < 3; i++) {
        Bytes quick_out;
        ASSERT_EQ(echo(quick, 8, pattern(9000, 10 + i), quick_out), 9002) << lines_.text();
    }
    // The held packet has not left: the slow client is still waiting. Its
    // leaving ends its association, the held packet with it.
    struct pollfd p;
    ASSERT_GE(yak_client_pollfd(slow, &p), -1);
    p.events = POLLIN;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(yak_client_disconnect(slow), 0);
    settle(1);
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
}

// Dropped, the answer never comes: the client's wait is its own; closed
// after half a packet, the client is told, and the server serves on.
TEST_F(ServerPacketHook, DropAndCloseEndOnlyTheirAssociation)
{
    YakClient *cut = client(YAK_VERSION_1_0);
    ASSERT_EQ(connect(cut), 0);
    bender_.verdict[1] = YAK_SERVER_PACKET_CLOSE;
    Bytes out;
    EXPECT_LT(echo(cut, 7, pattern(100, 4), out), 0);
    EXPECT_NE(lines_.text().find("closed"), std::string::npos) << lines_.text();
    settle(0);
    lines_.all.clear();

    YakClient *dropped = client(YAK_VERSION_1_0);
    ASSERT_EQ(connect(dropped), 0);
    bender_.verdict[2] = YAK_SERVER_PACKET_DROP;
    ASSERT_EQ(yak_client_set_timeout(dropped, 1), 0);
    EXPECT_LT(echo(dropped, 7, pattern(100, 5), out), 0);

    YakClient *good = client(YAK_VERSION_1_1);
    ASSERT_EQ(connect(good), 0);
    const Bytes in = pattern(5000, 6);
    ASSERT_EQ(echo(good, 7, in, out), 5002) << lines_.text();
    EXPECT_TRUE(out == expected(in, 7));
}
