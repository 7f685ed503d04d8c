// SPDX-License-Identifier: MIT
// What the YAK server allocates: a record per association and nothing
// more for a client that is idle, nothing at all per exchange once its
// packet buffers are in the pool, a client sending ahead of the answers
// included. The server, the library's client and the raw client all run on
// this thread, which the allocation watch counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_watch.h"
#include "yak_wire.h"
#include "yakv2/log.h"
#include "yakv2/yak/client.h"
#include "yakv2/yak/server.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Echoes each request from one buffer it keeps: the service allocates
// nothing itself.
struct Echo {
    uint8_t buf[64 * 1024];
    ClientSinkBuffer sink;
    static ClientSink *on_sink(void *user, YakServerRequest *req)
    {
        Echo *e = static_cast<Echo *>(user);
        client_sink_buffer_init(&e->sink, e->buf, static_cast<int>(sizeof(e->buf)));
        (void)req;
        return &e->sink.base;
    }
    static void on_request(void *user, YakServerRequest *req)
    {
        Echo *e = static_cast<Echo *>(user);
        yak_server_reply_buffer(req, e->buf, req->size);
    }
};

class ServerAllocations : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        yakv2_set_trace(0);
        const YakServerHandlers h = {Echo::on_sink, Echo::on_request, nullptr};
        server_ = yak_server_new("127.0.0.1", "0", &h, &echo_);
        ASSERT_NE(server_, nullptr);
        port_ = yak_server_port(server_);
        raws_.reserve(64); // the test's own record of them allocates nothing later
    }
    void TearDown() override
    {
        for (int fd : raws_)
            close(fd);
        yak_server_free(server_);
        yakv2_set_trace(trace_);
    }

    // Steps the server once, after a short wait for its events.
    void step()
    {
        struct pollfd p;
        yak_server_pollfd(server_, &p);
        poll(&p, 1, 10);
        yak_server_step(server_, p.revents);
    }

    // A raw connection, associated in YAKv1.1.
    int raw_associated()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port_));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)), 0);
        raws_.push_back(fd);
        const uint8_t request[4] = {1, YAK_VERSION_1_1, YAK_CODE_ASSOC_REQUEST, 0};
        EXPECT_EQ(send(fd, request, 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(read_raw(fd, 4), 4u);
        const uint8_t confirm[4] = {1, YAK_VERSION_1_1, YAK_CODE_ASSOC_RESPONSE, 0};
        EXPECT_EQ(send(fd, confirm, 4, MSG_NOSIGNAL), 4);
        return fd;
    }

    // Steps the server until `n` bytes have come on the raw connection or
    // it ended; how many came (into no storage of the test's: nothing here
    // allocates).
    size_t read_raw(int fd, size_t n)
    {
        size_t got = 0;
        uint8_t buf[8192];
        for (int round = 0; round < 2000 && got < n; round++) {
            step();
            const ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got), MSG_DONTWAIT);
            if (r == 0)
                break;
            if (r > 0)
                got += static_cast<size_t>(r);
        }
        return got;
    }

    void settle(int associations)
    {
        for (int i = 0; i < 200 && yak_server_associations(server_) != associations; i++)
            step();
    }

    // A whole conversation in one stream, as a client that does not wait
    // for the answers sends it: a request of two chunks, the pull of the
    // second reply chunk, the disassociation.
    static Bytes conversation()
    {
        static uint8_t payload[kPayload];
        const uint32_t crc = yakv2_tools::crc32_of(payload, sizeof(payload));
        Bytes stream;
        for (const auto &[flags, cursor, len] :
             {std::tuple<uint8_t, uint32_t, size_t>{YAK_FLAG_PUSH, 0, YAK_MAX_PAYLOAD},
              {YAK_FLAG_PUSH, YAK_MAX_PAYLOAD, kPayload - YAK_MAX_PAYLOAD},
              {YAK_FLAG_PULL, YAK_MAX_PAYLOAD, 0}}) {
            yakv2_tools::YakOutPacket o;
            o.flags = flags;
            o.opcode = 9;
            o.tid = 1;
            o.total_size = flags == YAK_FLAG_PUSH ? kPayload : 0;
            o.checksum = flags == YAK_FLAG_PUSH ? crc : 0;
            o.cursor = cursor;
            o.payload = len ? payload + cursor : nullptr;
            o.payload_len = len;
            const Bytes b = yakv2_tools::yak_encode(o);
            stream.insert(stream.end(), b.begin(), b.end());
        }
        for (uint8_t b : {1, static_cast<int>(YAK_VERSION_1_1), YAK_CODE_DISASSOC, 0})
            stream.push_back(b);
        return stream;
    }

    // Sends the conversation on a new association at once; true when every
    // answer came and the association ended.
    bool conversation_sent_ahead()
    {
        const int before = yak_server_associations(server_);
        const int fd = raw_associated();
        if (send(fd, conversation_.data(), conversation_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(conversation_.size()))
            return false;
        const size_t answers = 36 + YAK_PACKET_SIZE + 36 + kPayload - YAK_MAX_PAYLOAD;
        const bool whole = read_raw(fd, answers + 1) == answers;
        settle(before);
        return whole && yak_server_associations(server_) == before;
    }

    static constexpr size_t kPayload = 9000;
    const Bytes conversation_ = conversation();
    Echo echo_;
    YakServer *server_ = nullptr;
    int port_ = 0;
    std::vector<int> raws_;
    int trace_ = yakv2_trace();
};

// An associated client that sends nothing costs its record alone: the
// packet buffer a receive that found nothing took goes back to the pool.
TEST_F(ServerAllocations, IdleClientsHoldTheirRecordsOnly)
{
    constexpr int kClients = 20;
    raw_associated(); // the pool's first buffer
    for (int i = 0; i < 5; i++)
        step();
    alloc_watch::begin();
    for (int i = 0; i < kClients; i++)
        raw_associated();
    settle(kClients + 1);
    for (int i = 0; i < 5; i++)
        step(); // everything they sent has been read
    const alloc_watch::Result r = alloc_watch::end();
    ASSERT_EQ(yak_server_associations(server_), kClients + 1);
    EXPECT_EQ(r.calls, kClients);
    EXPECT_EQ(r.leaked_blocks, static_cast<size_t>(kClients));
}

// Once the pool holds the buffers an exchange needs, requests of one and
// more chunks through the library's client, and a conversation sent ahead
// of its answers, allocate nothing in the server.
TEST_F(ServerAllocations, ExchangesAllocateNothing)
{
    YakClient *c =
        yak_client_new("127.0.0.1", std::to_string(port_).c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    int rc = yak_client_connect_start(c);
    auto drive = [&] {
        for (int i = 0; i < 100000 && rc == YAKV2_PENDING; i++) {
            struct pollfd fds[2];
            int ms = yak_server_pollfd(server_, &fds[0]);
            const int client_ms = yak_client_pollfd(c, &fds[1]);
            if (client_ms >= 0 && (ms < 0 || client_ms < ms))
                ms = client_ms;
            const int ready = poll(fds, 2, ms < 0 || ms > 100 ? 100 : ms);
            yak_server_step(server_, fds[0].revents);
            if (fds[1].revents || ready == 0)
                rc = yak_client_step(c, fds[1].revents);
        }
    };
    drive();
    ASSERT_EQ(rc, 0);
    static uint8_t in[20000], out[20000];
    auto requests = [&] {
        for (int size : {1, 1000, static_cast<int>(sizeof(in))}) {
            ClientSourceBuffer src;
            client_source_buffer_init(&src, in, size);
            ClientSinkBuffer snk;
            client_sink_buffer_init(&snk, out, static_cast<int>(sizeof(out)));
            rc = yak_client_request_start(c, 0x10, &src.base, &snk.base);
            drive();
            if (rc != size)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(requests());
    ASSERT_TRUE(conversation_sent_ahead());
    close(raws_.back());
    raws_.pop_back();

    alloc_watch::begin();
    const bool asked = requests();
    const bool ahead = conversation_sent_ahead();
    const alloc_watch::Result r = alloc_watch::end();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(ahead);
    // The raw client's association record is the one allocation.
    EXPECT_EQ(r.calls, 1);
    yak_client_disconnect(c);
    yak_client_free(c);
}

} // namespace
