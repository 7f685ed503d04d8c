// SPDX-License-Identifier: MIT
// The LUX responder against the library's client, on loopback: replies of
// every size and error codes, late replies, bad datagrams dropped, and a
// responder on 0.0.0.0 answering from the address each request went to.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_lines.h"
#include "lux_responder.h"
#include "yakv2/log.h"
#include "yakv2/lux/client.h"
#include "yakv2/lux/server.h"

namespace
{

using Bytes = std::vector<uint8_t>;

using Lines = yakv2_test::LogLines;

// Answers with the payload reversed, error code 0x33 for opcode 13, or
// keeps the request for the test.
struct Echo {
    std::vector<LuxResponderRequest *> held;
    bool hold = false;
    Bytes reply;
    int seen = 0;
    static void handle(void *user, LuxResponderRequest *req)
    {
        Echo *e = static_cast<Echo *>(user);
        e->seen++;
        if (e->hold) {
            e->held.push_back(req);
            return;
        }
        if (req->opcode == 13) {
            lux_responder_reply_error(req, 0x33);
            return;
        }
        e->reply.assign(req->payload, req->payload + req->size);
        std::reverse(e->reply.begin(), e->reply.end());
        lux_responder_reply_buffer(req, e->reply.data(), static_cast<uint16_t>(e->reply.size()));
    }
};

class LuxResponderTest : public ::testing::Test
{
  protected:
    void SetUp() override { lines_.install(); }
    void TearDown() override
    {
        if (client_)
            lux_client_free(client_);
        if (responder_)
            lux_responder_free(responder_);
    }
    void start(const char *bind_to, const char *client_to)
    {
        responder_ = lux_responder_new(bind_to, "0", Echo::handle, &echo_);
        ASSERT_NE(responder_, nullptr) << lines_.text();
        const std::string port = std::to_string(lux_responder_port(responder_));
        client_ = lux_client_new(client_to, port.c_str());
        ASSERT_NE(client_, nullptr);
        client_->timeout = 5;
    }
    // Steps the responder once the socket has something (or a while passed).
    void step()
    {
        struct pollfd p;
        lux_responder_pollfd(responder_, &p);
        poll(&p, 1, 2000);
        ASSERT_EQ(lux_responder_step(responder_, p.revents), 0);
    }
    int exchange(uint16_t opcode, const Bytes &in, Bytes &out)
    {
        ClientSourceBuffer src;
        client_source_buffer_init(&src, in.data(), static_cast<int>(in.size()));
        if (lux_client_send_request(client_, opcode, &src.base) < 0)
            return -2;
        step();
        return receive(opcode, out);
    }
    int receive(uint16_t opcode, Bytes &out)
    {
        out.assign(LUX_MAX_PAYLOAD, 0);
        ClientSinkBuffer snk;
        client_sink_buffer_init(&snk, out.data(), static_cast<int>(out.size()));
        const int n = lux_client_recv_reply(client_, opcode, &snk.base);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
    // A raw datagram to the responder.
    void raw(const Bytes &b)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(lux_responder_port(responder_)));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(
            sendto(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)),
            static_cast<ssize_t>(b.size()));
        close(fd);
    }

    Lines lines_;
    Echo echo_;
    LuxResponder *responder_ = nullptr;
    LuxClient *client_ = nullptr;
};

Bytes bytes(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST_F(LuxResponderTest, RepliesOfEverySizeAndErrorCodes)
{
    start("127.0.0.1", "127.0.0.1");
    for (size_t n : {size_t{0}, size_t{1}, size_t{500}, size_t{LUX_MAX_PAYLOAD}}) {
        const Bytes in = bytes(n);
        Bytes out;
        ASSERT_EQ(exchange(21, in, out), static_cast<int>(n)) << lines_.text();
        Bytes want = in;
        std::reverse(want.begin(), want.end());
        EXPECT_TRUE(out == want) << n;
    }
    Bytes out;
    EXPECT_EQ(exchange(13, bytes(3), out), -1);
    EXPECT_TRUE(lines_.has("Error: Received LUX packet with error code 33")) << lines_.text();
}

// A request answered after others were: each reply carries its own
// request's opcode, and the client takes the one it waits for.
TEST_F(LuxResponderTest, LateReplyAfterOthers)
{
    start("127.0.0.1", "127.0.0.1");
    echo_.hold = true;
    ClientSourceBuffer src;
    const Bytes in = bytes(10);
    client_source_buffer_init(&src, in.data(), static_cast<int>(in.size()));
    ASSERT_EQ(lux_client_send_request(client_, 31, &src.base), 0);
    step();
    ASSERT_EQ(echo_.held.size(), 1u);
    echo_.hold = false;
    Bytes out;
    ASSERT_EQ(exchange(32, bytes(4), out), 4) << lines_.text();
    static const uint8_t late[] = {9, 8, 7};
    ASSERT_EQ(lux_responder_reply_buffer(echo_.held[0], late, sizeof(late)), 0);
    ASSERT_EQ(receive(31, out), 3) << lines_.text();
    EXPECT_EQ(out, Bytes(late, late + 3));
    EXPECT_EQ(lux_responder_reply_error(echo_.held[0], 1), -1); // answered already
}

// Bad datagrams are dropped with a line each; the next good one is answered.
TEST_F(LuxResponderTest, BadDatagramsAreDropped)
{
    start("127.0.0.1", "127.0.0.1");
    struct Row {
        Bytes datagram;
        const char *line;
    };
    // Spoiled requests from the reference peer's own builder.
    yakv2_tools::LuxReply request;
    request.opcode = 21;
    request.payload = bytes(8);
    yakv2_tools::LuxFault bad_sum;
    bad_sum.bad_checksum = true;
    yakv2_tools::LuxFault bad_size;
    bad_size.size = 4;
    const Row rows[] = {
        {Bytes(10, 1), "of 10 bytes from 127.0.0.1 dropped: too short"},
        {Bytes(1100, 2), "of 1100 bytes from 127.0.0.1 dropped: too long"},
        {yakv2_tools::lux_build_datagram(request, bad_sum),
         "of 24 bytes from 127.0.0.1 dropped: wrong checksum"},
        {yakv2_tools::lux_build_datagram(request, bad_size),
         "of 24 bytes from 127.0.0.1 dropped: size unlike its header's"},
    };
    for (const Row &row : rows) {
        raw(row.datagram);
        step();
        EXPECT_TRUE(lines_.has(row.line)) << lines_.text();
    }
    EXPECT_EQ(echo_.seen, 0);
    Bytes out;
    ASSERT_EQ(exchange(21, bytes(5), out), 5) << lines_.text();
}

// Bound to 0.0.0.0, the responder answers a request sent to 127.0.0.2 from
// 127.0.0.2 (the client takes no reply from elsewhere), and one sent to
// 127.0.0.1 from there.
TEST_F(LuxResponderTest, AnyAddressAnswersFromTheAddressAsked)
{
    start("0.0.0.0", "127.0.0.2");
    Bytes out;
    ASSERT_EQ(exchange(21, bytes(6), out), 6) << lines_.text();
    lux_client_free(client_);
    const std::string port = std::to_string(lux_responder_port(responder_));
    client_ = lux_client_new("127.0.0.1", port.c_str());
    ASSERT_EQ(exchange(21, bytes(7), out), 7) << lines_.text();
    EXPECT_TRUE(lines_.all.empty()) << lines_.text();
}

// A second responder on a unicast or the wildcard address and port of one
// is refused with the system's reason, so that neither takes requests
// meant for the other; a broadcast address is shared, each responder
// taking every datagram to it.
TEST_F(LuxResponderTest, OnlyABroadcastAddressIsShared)
{
    struct Case {
        const char *first, *second;
        bool shared;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"0.0.0.0", "0.0.0.0", false},
        {"0.0.0.0", "127.0.0.1", false},
        {"127.0.0.1", "0.0.0.0", false},
        {"255.255.255.255", "255.255.255.255", true},
        {"127.255.255.255", "127.255.255.255", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        lines_.all.clear();
        LuxResponder *first = lux_responder_new(c.first, "0", Echo::handle, &echo_);
        ASSERT_NE(first, nullptr) << lines_.text();
        const std::string port = std::to_string(lux_responder_port(first));
        errno = 0;
        LuxResponder *second = lux_responder_new(c.second, port.c_str(), Echo::handle, &echo_);
        const int error = errno;
        if (c.shared) {
            EXPECT_NE(second, nullptr) << lines_.text();
        } else {
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(error, EADDRINUSE);
            EXPECT_TRUE(
                lines_.has("Error(Address already in use): cannot bind a LUX responder to " +
                           std::string(c.second) + " port " + port))
                << lines_.text();
        }
        lux_responder_free(second);
        lux_responder_free(first);
    }
}

// The packet hook's verdicts as a raw socket sees them: a reply sent twice,
// none, and one longer than a datagram may be (the test responder's way of
// sending a datagram too long).
TEST_F(LuxResponderTest, PacketHookBendsWhatLeaves)
{
    struct Case {
        int verdict;
        uint32_t length; // 0: as built
        size_t datagrams;
        size_t size;
    };
    const Case cases[] = {
        {LUX_RESPONDER_PACKET_TWICE, 0, 2, LUX_HDR_SIZE + 5},
        {LUX_RESPONDER_PACKET_DROP, 0, 0, 0},
        {LUX_RESPONDER_PACKET_SEND, 1500, 1, 1500},
    };
    start("127.0.0.1", "127.0.0.1");
    for (const Case &c : cases) {
        struct Hook {
            const Case *c;
            static int bend(void *user, LuxResponderPacket *p)
            {
                const Case *k = static_cast<Hook *>(user)->c;
                if (k->length) {
                    memset(p->bytes + p->length, 0xA5, k->length - p->length);
                    p->length = k->length;
                }
                return k->verdict;
            }
        } hook{&c};
        lux_responder_set_packet_hook(responder_, Hook::bend, &hook);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(lux_responder_port(responder_)));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        yakv2_test::LuxReply request;
        request.opcode = 5;
        request.payload = bytes(5);
        const Bytes d = yakv2_test::lux_build_datagram(request);
        ASSERT_EQ(
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)),
            static_cast<ssize_t>(d.size()));
        step();
        size_t got = 0;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, got < c.datagrams ? 2000 : 100) > 0) {
            uint8_t buf[4096];
            EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), static_cast<ssize_t>(c.size));
            got++;
        }
        EXPECT_EQ(got, c.datagrams) << "verdict " << c.verdict;
        close(fd);
    }
    lux_responder_set_packet_hook(responder_, nullptr, nullptr);
    Bytes out;
    ASSERT_EQ(exchange(21, bytes(6), out), 6) << lines_.text();
}

} // namespace
