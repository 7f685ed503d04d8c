// SPDX-License-Identifier: MIT
// The direct transport reads ahead of what a receive asks for: bytes that
// arrive together with a packet belong to the receives after it, however
// the peer cuts the stream, and never to another connection. A scripted peer
// on a raw socket cuts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "capture.h"
#include "yak/wire.h"
#include "yakv2/yak/client.h"

namespace
{

using namespace yakv2;
using Bytes = std::vector<uint8_t>;

const Bytes kAssocResponse = {1, 1, YAK_CODE_ASSOC_RESPONSE, 0};

Bytes token()
{
    Bytes t(YAK_TOKEN_SIZE);
    for (size_t i = 0; i < t.size(); i++)
        t[i] = static_cast<uint8_t>(0xa0 + i);
    return t;
}

// The peer's answer to a token request, in wire order.
Bytes token_reply(uint16_t tid = 1)
{
    YAK_PACKET pkt = {};
    const Bytes t = token();
    yak_ctrl_hdr_init(&pkt.ctrl_hdr, YAK_VERSION_1_1, YAK_CODE_BUSINESS);
    pkt.ctrl_hdr.size = YAK_BUSINESS_HDR_SIZE + YAK_TOKEN_SIZE;
    pkt.business_hdr.ver = YAK_BUSINESS_VER_V11;
    pkt.business_hdr.opcode = yak_opcode_reversed(1);
    pkt.business_hdr.flags = YAK_FLAG_PULL_REPLY;
    pkt.business_hdr.tid = tid;
    pkt.business_hdr.checksum = static_cast<uint32_t>(crc32(0L, t.data(), YAK_TOKEN_SIZE));
    pkt.business_hdr.total_size = YAK_TOKEN_SIZE;
    memcpy(pkt.payload, t.data(), t.size());
    const int len = yak_packet_get_size(&pkt, false);
    yak_packet_swap_v11(&pkt);
    yak_packet_set_checksum(&pkt, yak_packet_calc_checksum(&pkt, len));
    const uint8_t *b = yak_packet_bytes(&pkt);
    return Bytes(b, b + len);
}

bool read_exactly(int fd, size_t n, uint8_t *into = nullptr)
{
    uint8_t buf[YAK_PACKET_SIZE];
    for (size_t at = 0; at < n;) {
        const ssize_t got = recv(fd, (into ? into : buf) + at, n - at, 0);
        if (got <= 0)
            return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

// Sends each piece with its own system call, a pause between, so that the
// client sees the stream cut there.
void send_pieces(int fd, const Bytes &stream, const std::vector<size_t> &cuts)
{
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        (void)!send(fd, stream.data() + at, end - at, MSG_NOSIGNAL);
        at = end;
        usleep(2000);
    }
}

// One connection at a time, each served by the next script.
class ScriptedPeer
{
  public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] {
            for (const Script &s : scripts_) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                s(c);
                close(c);
            }
        });
    }
    ~ScriptedPeer()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    const std::string &port() const { return port_; }

  private:
    std::vector<Script> scripts_;
    int fd_ = -1;
    std::string port_;
    std::thread thread_;
};

// The client's side of a connection, up to the token reply: the association
// request and, after the peer's answer, the confirmation and the token
// request (a business packet with an empty payload).
constexpr size_t kAfterAnswer = 4 + YAK_PAYLOAD_OFFSET_V11;

// Answers the association request with the bytes of `stream`, cut at `cuts`.
ScriptedPeer::Script serve(const Bytes &stream, std::vector<size_t> cuts)
{
    return [stream, cuts](int fd) {
        if (!read_exactly(fd, 4))
            return;
        send_pieces(fd, stream, cuts);
        read_exactly(fd, kAfterAnswer + 4); // then the disassociation
    };
}

// The ordinary peer: the association answer, then the token reply once asked.
void plain_peer(int fd)
{
    uint8_t asked[kAfterAnswer];
    if (!read_exactly(fd, 4))
        return;
    (void)!send(fd, kAssocResponse.data(), 4, MSG_NOSIGNAL);
    if (!read_exactly(fd, kAfterAnswer, asked))
        return;
    const Bytes reply = token_reply(static_cast<uint16_t>(asked[4 + 22] << 8 | asked[4 + 23]));
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    read_exactly(fd, 4);
}

class ReadAhead : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox: the client writes to /dev/console";
        quiet_ = std::make_unique<yakv2_test::QuietStderr>();
    }
    void TearDown() override
    {
        if (client_)
            yak_client_free(client_);
    }
    // Connects a YAKv1.1 client to the peer (the same client each time) and
    // disconnects it again: the result of yak_client_connect.
    int connect_once(const ScriptedPeer &peer, Bytes *got_token = nullptr)
    {
        if (!client_)
            client_ = yak_client_new("127.0.0.1", peer.port().c_str(), 0, 0, nullptr, nullptr);
        if (!client_)
            return -2;
        client_->version = YAK_VERSION_1_1;
        yak_client_set_timeout(client_, 5);
        const int rc = yak_client_connect(client_);
        if (got_token)
            got_token->assign(client_->token, client_->token + YAK_TOKEN_SIZE);
        yak_client_disconnect(client_);
        return rc;
    }
    std::unique_ptr<yakv2_test::QuietStderr> quiet_;
    YakClient *client_ = nullptr;
};

TEST_F(ReadAhead, BytesAfterAPacketServeTheNextReceives)
{
    Bytes both = kAssocResponse;
    const Bytes reply = token_reply();
    both.insert(both.end(), reply.begin(), reply.end());
    struct Case {
        const char *what;
        std::vector<size_t> cuts; // where the peer's stream is cut into sends
    };
    const Case cases[] = {
        {"answer and token reply in one send, before the token request", {}},
        {"cut inside the token reply's control header", {10}},
        {"cut after the control header", {20}},
        {"cut inside the bytes read ahead, then inside the payload", {4, 30, 50}},
        {"byte by byte",
         [] {
             std::vector<size_t> v;
             for (size_t i = 1; i < 4 + 36 + YAK_TOKEN_SIZE; i++)
                 v.push_back(i);
             return v;
         }()},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedPeer peer({serve(both, k.cuts)});
        Bytes got;
        EXPECT_EQ(connect_once(peer, &got), 0);
        EXPECT_EQ(got, token());
        yak_client_free(client_);
        client_ = nullptr;
    }
}

TEST_F(ReadAhead, ANewConnectionStartsWithNothingAhead)
{
    // The first peer's answer comes with eight stray bytes: the client reads
    // them ahead, takes the first four for a control packet instead of the
    // token reply and fails; the other four must not answer the next
    // connection's association.
    Bytes stray = kAssocResponse;
    stray.insert(stray.end(), {1, 1, YAK_CODE_ASSOC_RESPONSE, 0, 9, 9, 9, 9});
    ScriptedPeer peer({serve(stray, {}), plain_peer});
    EXPECT_EQ(connect_once(peer), -1);
    Bytes got;
    EXPECT_EQ(connect_once(peer, &got), 0);
    EXPECT_EQ(got, token());
}

// A receive of nothing through the direct slot: it returns 0 once the
// stream is readable and takes nothing, whether the bytes wait in the socket,
// were read ahead already, or the peer closed; with nothing coming it fails
// after the time-out.
TEST_F(ReadAhead, AReceiveOfNothingWaitsForTheStreamAndTakesNothing)
{
    const Bytes sent = {1, 2, 3, 4, 5, 6};
    ScriptedPeer peer({
        [&sent](int fd) {
            usleep(20000); // the first receive of nothing waits for these
            send_pieces(fd, sent, {});
            read_exactly(fd, 1); // until the client hangs up
        },
        [](int) {}, // closes at once
        [](int fd) { read_exactly(fd, 1); },
    });
    client_ = yak_client_new("127.0.0.1", peer.port().c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(client_, nullptr);
    yak_client_set_timeout(client_, 5);
    uint8_t *pkt = yak_packet_bytes(&client_->packet);

    ASSERT_EQ(client_->connect(client_), 0);
    EXPECT_EQ(client_->recv(client_, pkt, 0), 0);
    // Into the packet buffer: all six arrive in one read, four of them ahead.
    ASSERT_EQ(client_->recv(client_, pkt, 2), 0);
    EXPECT_EQ(Bytes(pkt, pkt + 2), Bytes(sent.begin(), sent.begin() + 2));
    EXPECT_EQ(client_->recv(client_, pkt, 0), 0);
    uint8_t rest[4];
    ASSERT_EQ(client_->recv(client_, rest, sizeof(rest)), 0);
    EXPECT_EQ(Bytes(rest, rest + 4), Bytes(sent.begin() + 2, sent.end()));
    client_->disconnect(client_);

    ASSERT_EQ(client_->connect(client_), 0);
    EXPECT_EQ(client_->recv(client_, pkt, 0), 0) << "the end of the stream is readable";
    client_->disconnect(client_);

    ASSERT_EQ(client_->connect(client_), 0);
    yak_client_set_timeout(client_, 1);
    client_->timedout = 0;
    EXPECT_EQ(client_->recv(client_, pkt, 0), -1);
    EXPECT_EQ(client_->timedout, 1);
    client_->disconnect(client_);
}

} // namespace
