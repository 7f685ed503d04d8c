// SPDX-License-Identifier: MIT
// The YAK server's packet input: a raw TCP client on loopback plays the
// input's bytes into the server, in pieces the input chooses, while the
// server steps between them, and reads whatever the server sends back.
// The input may begin with a correct association and may have each of its
// business packets sealed with a right checksum, so that the fuzzer reaches
// the chunks, cursors, sizes and pulls behind the checksum.
//
// The service stores each request in memory, answers with its payload, with
// an error code, or not before the input's connection has ended (an answer
// to an association already gone).
//
// On every input: the server survives; a library client associated before
// the input still carries a two-chunk request exactly afterwards, and so does
// a new one; every association ends, and no descriptor stays open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "packet_crc.h"
#include "yakv2/yak/client.h"
#include "yakv2/yak/server.h"

namespace
{

using fuzz::Bytes;

struct Held {
    Bytes in;
    ClientSinkBuffer sink;
};

struct Service {
    std::map<YakServerRequest *, std::unique_ptr<Held>> live;
    std::vector<YakServerRequest *> later;
};

Service service;
YakServer *server;
std::string port;

ClientSink *on_sink(void *, YakServerRequest *req)
{
    auto h = std::make_unique<Held>();
    h->in.resize(req->size);
    client_sink_buffer_init(&h->sink, h->in.data(), static_cast<int>(h->in.size()));
    ClientSink *out = &h->sink.base;
    service.live[req] = std::move(h);
    return out;
}

void on_request(void *, YakServerRequest *req)
{
    Held &h = *service.live[req];
    if (req->opcode & 0x100) {
        service.later.push_back(req);
        return;
    }
    if (req->opcode & 0x200) {
        yak_server_reply_error(req, static_cast<uint8_t>(req->opcode | 1));
        return;
    }
    yak_server_reply_buffer(req, h.in.data(), static_cast<uint32_t>(h.in.size()));
}

void on_done(void *, YakServerRequest *req, int)
{
    service.live.erase(req);
}

void step(int wait_ms)
{
    struct pollfd p;
    const int ms = yak_server_pollfd(server, &p);
    poll(&p, 1, ms >= 0 && ms < wait_ms ? ms : wait_ms);
    FUZZ_CHECK(yak_server_step(server, p.revents) == 0, "yak_server_step");
}

// Seals each whole business packet of the stream with its right checksum.
void seal(Bytes &s)
{
    size_t at = 0;
    while (at + YAK_CTRL_PACKET_SIZE <= s.size()) {
        if (s[at + 2] != YAK_CODE_BUSINESS) {
            at += YAK_CTRL_PACKET_SIZE;
            continue;
        }
        if (at + YAK_CTRL_HDR_SIZE > s.size())
            return;
        const size_t len = YAK_CTRL_HDR_SIZE + (s[at + 4] << 8 | s[at + 5]);
        if (len > YAK_PACKET_SIZE || at + len > s.size())
            return;
        const uint32_t crc = yakv2::packet_crc(s.data() + at, len, 12, static_cast<int>(len));
        s[at + 12] = static_cast<uint8_t>(crc >> 24);
        s[at + 13] = static_cast<uint8_t>(crc >> 16);
        s[at + 14] = static_cast<uint8_t>(crc >> 8);
        s[at + 15] = static_cast<uint8_t>(crc);
        at += len;
    }
}

int raw_connect()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(yak_server_port(server)));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof(at));
    FUZZ_CHECK(rc == 0 || errno == EINPROGRESS, "connect");
    return fd;
}

// Reads what the server sent; false once the stream has ended.
bool drain(int fd)
{
    uint8_t buf[16384];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Runs a client's operation to its end beside the server.
int run(YakClient *c, int rc)
{
    for (int round = 0; rc == YAKV2_PENDING && round < 100000; round++) {
        struct pollfd fds[2];
        int ms = yak_server_pollfd(server, &fds[0]);
        const int cms = yak_client_pollfd(c, &fds[1]);
        if (ms < 0 || (cms >= 0 && cms < ms))
            ms = cms;
        const int ready = poll(fds, 2, ms < 0 || ms > 1000 ? 1000 : ms);
        FUZZ_CHECK(yak_server_step(server, fds[0].revents) == 0, "yak_server_step");
        if (fds[1].revents || ready == 0)
            rc = yak_client_step(c, fds[1].revents);
    }
    return rc;
}

// A two-chunk request and its reply, exactly.
void good_request(YakClient *c)
{
    const Bytes in = fuzz::pattern(YAK_MAX_PAYLOAD + 500, 7);
    Bytes out(in.size());
    ClientSourceBuffer src;
    client_source_buffer_init(&src, in.data(), static_cast<int>(in.size()));
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, out.data(), static_cast<int>(out.size()));
    const int n = run(c, yak_client_request_start(c, 3, &src.base, &snk.base));
    FUZZ_CHECK(n == static_cast<int>(in.size()) && out == in, "good request: %d", n);
}

YakClient *good_client()
{
    YakClient *c = yak_client_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
    FUZZ_CHECK(c != nullptr, "yak_client_new");
    c->version = YAK_VERSION_1_1;
    FUZZ_CHECK(run(c, yak_client_connect_start(c)) == 0, "good connect");
    return c;
}

void settle(int count)
{
    for (int i = 0; i < 2000 && yak_server_associations(server) != count; i++)
        step(5);
    FUZZ_CHECK(yak_server_associations(server) == count, "associations: %d, not %d",
               yak_server_associations(server), count);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_library();
    const YakServerHandlers h = {on_sink, on_request, on_done};
    server = yak_server_new("127.0.0.1", "0", &h, nullptr);
    if (!server)
        exit(1);
    yak_server_set_max_request(server, 1 << 16); // the service keeps requests in memory
    yak_server_set_timeout(server, 0);           // no wait here outlives its input
    port = std::to_string(yak_server_port(server));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t flags = input.u8();
    const size_t piece = (flags >> 4) ? (flags >> 4) * 97u : size;
    Bytes stream;
    if (flags & 1) {
        const uint8_t minor = (flags >> 1) & 1;
        stream = {1, minor, YAK_CODE_ASSOC_REQUEST, 0, 1, minor, YAK_CODE_ASSOC_RESPONSE, 0};
    }
    const Bytes rest = input.rest();
    stream.insert(stream.end(), rest.begin(), rest.end());
    if (flags & 4)
        seal(stream);

    const int fds = fuzz::open_fds();
    YakClient *before = good_client();
    const int fd = raw_connect();
    size_t at = 0;
    bool open = true;
    while (open && at < stream.size()) {
        const size_t n = std::min(piece, stream.size() - at);
        const ssize_t sent = send(fd, stream.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0 && errno != EAGAIN)
            break;
        if (sent > 0)
            at += static_cast<size_t>(sent);
        step(0);
        open = drain(fd);
    }
    for (int i = 0; i < 5 && open; i++) {
        step(0);
        open = drain(fd);
    }
    close(fd);
    settle(1);
    // Answers to requests whose association has gone, or is going.
    for (YakServerRequest *req : service.later)
        yak_server_reply_error(req, 0x42);
    service.later.clear();

    good_request(before);
    YakClient *after = good_client();
    good_request(after);
    FUZZ_CHECK(run(before, yak_client_disconnect_start(before)) == 0, "disconnect");
    FUZZ_CHECK(run(after, yak_client_disconnect_start(after)) == 0, "disconnect");
    yak_client_free(before);
    yak_client_free(after);
    settle(0);
    FUZZ_CHECK(service.live.empty(), "%zu requests not over", service.live.size());
    FUZZ_CHECK(fuzz::open_fds() == fds, "descriptors: %d, were %d", fuzz::open_fds(), fds);
    return 0;
}
