// The reference peer's wire bytes, checked against hand-written packets over
// a raw socket, so that the client's tests rest on a peer known to be right.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <vector>

#include "capture.h"
#include "yak_peer.h"

namespace
{

using Bytes = std::vector<uint8_t>;

uint32_t crc(const Bytes &b, size_t from = 0, size_t n = SIZE_MAX)
{
    // Leaving n out means "from here to the end"; from must not exceed the size, or the
    // subtraction wraps.
    if (n == SIZE_MAX)
        n = b.size() - from;
    return static_cast<uint32_t>(crc32(0L, b.data() + from, static_cast<uInt>(n)));
}

void be32(Bytes &b, size_t at, uint32_t v)
{
    // Overwrites in place with shifts 24, 16, 8 and 0, so the vector must already hold at + 4
    // bytes.
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get_be32(const Bytes &b, size_t at)
{
    // The casts come before the shifts because a byte promotes to signed int, where 0x80 or more
    // shifted by 24 would not fit.
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Packet CRC: placeholder "YAK2" stored little-endian, i.e. 32 4b 41 59.
void seal(Bytes &pkt)
{
    // The CRC covers the whole packet including its own field, so the placeholder must be in place
    // before crc() runs. Any byte changed afterwards invalidates the result; sealing again
    // replaces it.
    pkt[12] = 0x32;
    pkt[13] = 0x4b;
    pkt[14] = 0x41;
    pkt[15] = 0x59;
    be32(pkt, 12, crc(pkt));
}

bool sealed(Bytes pkt)
{
    // The packet is taken by value: the received CRC is read first, then the copy is sealed afresh
    // and the two are compared.
    const uint32_t got = get_be32(pkt, 12);
    seal(pkt);
    return get_be32(pkt, 12) == got;
}

// A YAKv1.1 business packet written out byte by byte.
Bytes v11(uint8_t flags, uint16_t opcode, uint16_t tid, uint32_t sum, uint32_t total,
          uint32_t cursor, const Bytes &payload)
{
    // 36 is the 16-byte control header plus the 20-byte business header; bytes not set below stay
    // zero.
    Bytes p(36 + payload.size(), 0);
    std::copy(payload.begin(), payload.end(), p.begin() + 36);
    p[0] = 1;
    p[1] = 1;
    p[2] = 5;
    // The announced size leaves out the first 16 bytes: a payload of 8156 gives 8176, sent as 0x1f
    // 0xf0.
    const uint16_t size = static_cast<uint16_t>(20 + payload.size());
    p[4] = static_cast<uint8_t>(size >> 8);
    p[5] = static_cast<uint8_t>(size);
    p[17] = 2;
    p[18] = static_cast<uint8_t>(opcode); // opcode travels least significant byte first
    p[19] = static_cast<uint8_t>(opcode >> 8);
    p[20] = flags;
    p[22] = static_cast<uint8_t>(tid >> 8);
    p[23] = static_cast<uint8_t>(tid);
    be32(p, 24, sum);
    be32(p, 28, total);
    be32(p, 32, cursor);
    // Sealing comes last, once every field and the payload are final.
    seal(p);
    return p;
}

class RawClient
{
  public:
    explicit RawClient(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection is only recorded here, since gtest's ASSERT macros cannot be used in
        // a constructor; ok() lets the test check it.
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~RawClient() { close(fd_); }
    bool ok() const { return ok_; }
    void send_bytes(const Bytes &b)
    {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(send(fd_, b.data(), b.size(), 0), ssize_t(b.size()));
    }
    // Reads exactly n bytes (empty on time-out or end of stream).
    Bytes read(size_t n)
    {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p = {fd_, POLLIN, 0};
            // The three seconds apply to each wait, not to the whole read. Bytes already received
            // are dropped on failure, so a caller sees either n bytes or none.
            if (poll(&p, 1, 3000) <= 0)
                return {};
            const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0)
                return {};
            got += static_cast<size_t>(r);
        }
        return out;
    }
    // A whole business packet: header, then the size it announces.
    Bytes read_packet()
    {
        Bytes head = read(16);
        if (head.size() != 16)
            return {};
        // A size field of 0, 52 reads 52 more bytes, 68 in all. If the body does not arrive, the
        // 16-byte header alone is returned, which the callers' size checks reject.
        Bytes body = read(static_cast<size_t>(head[4] << 8 | head[5]));
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    bool closed_by_peer()
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return false;
        char c;
        // Only an orderly end of stream counts: pending data, a reset or a time-out gives false. A
        // pending byte is consumed by the check.
        return recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class PeerWire : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipping returns from SetUp with peer_ still null; gtest then does not run the test
        // body.
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox";
        yakv2_tools::Options o;
        // Port 0 lets the system choose a free port, so tests must ask peer_->port() for the real
        // one.
        o.port = "0";
        o.token = yakv2_tools::pattern(32, 9);
        peer_ = std::make_unique<yakv2_tools::Peer>(o);
        ASSERT_TRUE(peer_->start());
    }
    std::unique_ptr<yakv2_tools::Peer> peer_;
};

TEST_F(PeerWire, AssociationAnswersWithTheClientsMinorVersion)
{
    for (uint8_t minor : {0, 1}) {
        RawClient c(peer_->port());
        ASSERT_TRUE(c.ok());
        c.send_bytes({1, minor, 1, 0});
        EXPECT_EQ(c.read(4), (Bytes{1, minor, 2, 0}));
        c.send_bytes({1, minor, 2, 0});
        c.send_bytes({1, minor, 6, 0});
        // Waiting for the close ends this conversation before the next one starts, which keeps the
        // order of the recorded codes below predictable.
        EXPECT_TRUE(c.closed_by_peer());
    }
    // Three codes per connection, those the client sent: the peer's own answer, also code 2, is
    // not among them.
    EXPECT_EQ(peer_->controls(), (Bytes{1, 2, 6, 1, 2, 6}));
}

TEST_F(PeerWire, TokenReplyIsOnePullReplyWithBigEndianFields)
{
    RawClient c(peer_->port());
    // An empty push with total 0 is already complete, so the reply comes at once, and no
    // association is needed on this connection first.
    c.send_bytes(v11(2, 0x0001, 0x0102, 0, 0, 0, {}));
    const Bytes r = c.read_packet();
    const Bytes token = yakv2_tools::pattern(32, 9);
    ASSERT_EQ(r.size(), 36u + 32u);
    // 52 is the 20-byte business header plus the 32-byte token. The comparison stops before bytes
    // 12 to 15, the CRC, which sealed() checks.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{1, 1, 5, 0, 0, 52, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(sealed(r));
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 24), (Bytes{0, 2, 0x01, 0x00, 5, 0, 0x01, 0x02}));
    EXPECT_EQ(get_be32(r, 24), crc(token));
    EXPECT_EQ(get_be32(r, 28), 32u);
    EXPECT_EQ(get_be32(r, 32), 0u);
    EXPECT_EQ(Bytes(r.begin() + 36, r.end()), token);
}

TEST_F(PeerWire, PushesAreAcknowledgedWithTheRunningCountAndPullsServeChunks)
{
    // Both sizes exceed the 8156 payload bytes that fit beside 36 header bytes in 8192: the
    // request splits into 8156 + 1844, the reply into 8156 + 844.
    peer_->set_handler(yakv2_tools::reply_of_size(9000, 4));
    const Bytes req = yakv2_tools::pattern(10000, 3);
    const uint32_t sum = crc(req);
    RawClient c(peer_->port());
    c.send_bytes(v11(2, 0x1234, 7, sum, 10000, 0, Bytes(req.begin(), req.begin() + 8156)));
    Bytes r = c.read_packet();
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(r[20], 3); // PUSH reply
    EXPECT_EQ(get_be32(r, 32), 8156u);
    EXPECT_EQ(r[18], 0x34);
    EXPECT_EQ(r[19], 0x12);

    // This push completes the request, so its answer is the first reply chunk itself, with no
    // separate acknowledgement before it.
    c.send_bytes(v11(2, 0x1234, 7, sum, 10000, 8156, Bytes(req.begin() + 8156, req.end())));
    r = c.read_packet();
    const Bytes reply = yakv2_tools::pattern(9000, 4);
    ASSERT_EQ(r.size(), 36u + 8156u);
    EXPECT_EQ(r[20], 5); // PULL reply with the first chunk
    EXPECT_EQ(get_be32(r, 24), crc(reply));
    EXPECT_EQ(get_be32(r, 28), 9000u);
    EXPECT_EQ(get_be32(r, 32), 0u);

    // A pull names the offset it wants in the cursor; checksum and total are sent as zero.
    c.send_bytes(v11(4, 0x1234, 7, 0, 0, 8156, {}));
    r = c.read_packet();
    ASSERT_EQ(r.size(), 36u + 844u);
    EXPECT_TRUE(sealed(r));
    EXPECT_EQ(get_be32(r, 32), 8156u);
    EXPECT_EQ(Bytes(r.begin() + 36, r.end()), Bytes(reply.begin() + 8156, reply.end()));

    // All three packets, two pushes and the pull, are recorded under one request, so index 2 is
    // the pull.
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request.payload, req);
    EXPECT_TRUE(seen[0].checksum_ok);
    ASSERT_EQ(seen[0].packets.size(), 3u);
    EXPECT_EQ(seen[0].packets[2].flags, 4);
    EXPECT_EQ(seen[0].packets[2].cursor, 8156u);
}

TEST_F(PeerWire, YakV10RequestIsEchoedInOnePacket)
{
    RawClient c(peer_->port());
    // The YAKv1.0 business header has 8 bytes, so the payload starts at 24 and the size is 8 + 5 =
    // 13.
    Bytes p = {1, 0, 5, 0, 0, 8 + 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x33, 1, 0x02, 0x01, 0, 0, 0, 0};
    for (char ch : std::string("hello"))
        p.push_back(static_cast<uint8_t>(ch));
    // The CRC covers the payload too, so sealing waits until the text is appended.
    seal(p);
    c.send_bytes(p);
    const Bytes r = c.read_packet();
    ASSERT_EQ(r.size(), 24u + 5u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{1, 0, 5, 0, 0, 13, 0, 0}));
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 24), (Bytes{0x33, 1, 0x02, 0x01, 0, 0, 0, 0}));
    EXPECT_TRUE(sealed(r));
    EXPECT_EQ(std::string(r.begin() + 24, r.end()), "hello");
}

TEST_F(PeerWire, PacketWithWrongChecksumIsCountedAndTheConnectionDropped)
{
    RawClient c(peer_->port());
    Bytes p = v11(2, 1, 1, 0, 0, 0, {});
    // One bit flipped after sealing leaves the CRC as the only thing wrong with the packet.
    p[15] ^= 1;
    c.send_bytes(p);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(peer_->bad_packets(), 1);
}

// The peer's own refusals: each conversation ends with a reply carrying the
// named business error code in its header and no payload.
TEST_F(PeerWire, RefusalsCarryTheirBusinessErrorCodes)
{
    const Bytes ten = yakv2_tools::pattern(10, 6);
    Bytes v10 = {1, 0, 5, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 0, 1};
    seal(v10);
    struct Case {
        const char *name;
        std::vector<Bytes> sent; // the reply to the last one is checked
        uint8_t code;
    };
    // The first push starts at 5 when nothing has arrived; the second announces a checksum one too
    // high. The last pull asks for offset 11 of a 10-byte reply, which the push before it has
    // produced.
    const Case cases[] = {
        {"push out of place", {v11(2, 7, 1, crc(ten), 20, 5, ten)}, yakv2_tools::kChunkOutOfPlace},
        {"request checksum", {v11(2, 7, 1, crc(ten) + 1, 10, 0, ten)}, yakv2_tools::kRequestChecksum},
        {"pull without a reply", {v11(4, 7, 1, 0, 0, 0, {})}, yakv2_tools::kNoReplyToPull},
        {"pull beyond the reply",
         {v11(2, 7, 1, crc(ten), 10, 0, ten), v11(4, 7, 1, 0, 0, 11, {})},
         yakv2_tools::kPullBeyondReply},
        {"YAKv1.0 reply beyond one packet", {v10}, yakv2_tools::kReplyTooLarge},
    };
    peer_->set_handler([](const yakv2_tools::Request &r) {
        // Business version 1 gets 9000 bytes, too many for one packet; other requests are echoed,
        // which makes the 10-byte reply for the pull case.
        return r.ver == 1 ? yakv2_tools::pattern(9000) : r.payload;
    });
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(peer_->port());
        Bytes r;
        for (const Bytes &packet : k.sent) {
            c.send_bytes(packet);
            // Reading after each send keeps the packets in step and leaves only the last reply in
            // r.
            r = c.read_packet();
        }
        ASSERT_GE(r.size(), 24u);
        EXPECT_EQ(r[21], k.code);
        // Byte 17 is the business version: the size equals the bare header, 8 bytes for version 1
        // and otherwise 20.
        EXPECT_EQ(r[4] << 8 | r[5], r[17] == 1 ? 8 : 20); // no payload
        EXPECT_TRUE(sealed(r));
    }
}

TEST_F(PeerWire, FaultsBendOnlyThePacketTheyName)
{
    // Second reply packet of opcode 0x42: its PULL reply with a stale tid.
    peer_->set_fault({yakv2_tools::FaultKind::wrong_tid, 0x42, 1, 0x10});
    // 8157 is one byte more than a single push carries, the least that yields two reply packets.
    const Bytes req = yakv2_tools::pattern(8157, 5);
    RawClient c(peer_->port());
    c.send_bytes(v11(2, 0x42, 3, crc(req), 8157, 0, Bytes(req.begin(), req.begin() + 8156)));
    Bytes r = c.read_packet();
    // The first reply, the acknowledgement, still carries the tid that was sent.
    EXPECT_EQ(r[22] << 8 | r[23], 3);
    c.send_bytes(v11(2, 0x42, 3, crc(req), 8157, 8156, Bytes(req.begin() + 8156, req.end())));
    r = c.read_packet();
    // Tid 3 offset by the fault's 0x10 gives 0x13. The packet is still correctly sealed, so a
    // client can reject it only for its tid.
    EXPECT_EQ(r[22] << 8 | r[23], 0x13);
    EXPECT_TRUE(sealed(r));
}

} // namespace
