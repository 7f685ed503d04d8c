// SPDX-License-Identifier: MIT
// Seeded random reply datagrams against the LUX client, over loopback from
// a socket the kernel gave a free port: valid replies, and replies with
// damaged headers, sizes, lengths and checksums, some from a stranger. The
// client's verdict must match the acceptance rules exactly, its sink must
// not be written outside its capacity, and a refused datagram must not
// leak into the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "robust_support.h"
#include "lux/wire.h"
#include "yakv2/lux/client.h"

namespace
{

using robust::Bytes;
using robust::GuardedSink;
using robust::Rng;

// Checks the LUX client against an acceptance model computed here from the same bytes that are
// sent. The fixture opens two loopback sockets, a peer the client is pointed at and a stranger,
// and each case takes a request, builds a reply, perhaps damages it, predicts the result and
// compares. Cases share one client and run in order, because the header fields of the last
// accepted reply must reappear in the next request.
int bound_udp(sockaddr_in *addr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const timeval wait = {2, 0};
    // The port is still zero here, so bind picks one and getsockname reads it back. The receive
    // time-out turns a lost request into a failed case instead of a hang.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) < 0) {
        close(fd);
        return -1;
    }
    *addr = a;
    return fd;
}

// The header fields a request takes over from the last accepted reply.
struct Carried {
    // These defaults are what the first request must carry, before any reply has been accepted.
    uint8_t version = LUX_VERSION, opaque1 = 0, opaque6 = 0, error_code = 0;
    uint32_t opaque8 = 0;
    bool operator==(const Carried &) const = default;
};

// Reads bytes 0 to 11, so the caller must have checked the length first. opaque8 is converted from
// network order.
Carried carried_of(const uint8_t *wire)
{
    Carried c;
    c.version = wire[0];
    c.opaque1 = wire[1];
    c.opaque6 = wire[6];
    c.error_code = wire[7];
    memcpy(&c.opaque8, wire + 8, 4);
    c.opaque8 = be32toh(c.opaque8);
    return c;
}

// High byte first: 0x12 followed by 0x34 gives 0x1234. Both bytes must exist.
uint16_t be16_at(const Bytes &d, size_t at)
{
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

void put_be16(Bytes &d, size_t at, uint16_t v)
{
    d[at] = static_cast<uint8_t>(v >> 8);
    d[at + 1] = static_cast<uint8_t>(v);
}

// The checksum of the datagram as it stands, over its whole length.
uint32_t checksum_of(const Bytes &d)
{
    LUX_PACKET pkt{};
    if (!d.empty())
        memcpy(&pkt, d.data(), std::min(d.size(), sizeof(pkt)));
    return yakv2::lux_packet_checksum(&pkt, static_cast<int>(d.size()));
}

// Makes damaged bytes pass the checksum test. The old value is still in bytes 12 to 15 while the
// sum is taken, so this relies on lux_packet_checksum leaving that field out. A datagram shorter
// than a header has no room for the field and stays as it is.
void reseal(Bytes &d)
{
    if (d.size() < LUX_HDR_SIZE)
        return;
    const uint32_t crc = htobe32(checksum_of(d));
    memcpy(d.data() + 12, &crc, 4);
}

class RobustLux : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        peer_ = bound_udp(&peer_addr_);
        ASSERT_GE(peer_, 0) << strerror(errno);
        stranger_ = bound_udp(&stranger_addr_);
        ASSERT_GE(stranger_, 0) << strerror(errno);
        const std::string port = std::to_string(ntohs(peer_addr_.sin_port));
        client_ = lux_client_new("127.0.0.1", port.c_str());
        ASSERT_NE(client_, nullptr);
        // Every datagram is queued before the client waits; the time-out
        // only matters if one is lost.
        client_->timeout = 1;
        quiet_ = std::make_unique<robust::QuietLibrary>();
    }
    // Runs even when an assertion ends SetUp early, hence the checks against the members' initial
    // -1 and null.
    void TearDown() override
    {
        quiet_.reset();
        if (client_)
            lux_client_free(client_);
        if (peer_ >= 0)
            close(peer_);
        if (stranger_ >= 0)
            close(stranger_);
    }

    // One request and one reply; an empty string or what went wrong.
    std::string run_case(uint64_t seed)
    {
        Rng rng(seed);
        std::ostringstream what, fail;
        const uint16_t opcode = static_cast<uint16_t>(rng.range(0, 0xffff));
        const Bytes request = rng.bytes(rng.range(0, 40));
        ClientSourceBuffer src;
        client_source_buffer_init(&src, request.data(), static_cast<int>(request.size()));
        if (lux_client_send_request(client_, opcode, &src.base) != 0)
            return "send_request failed";

        // One byte more than the largest packet, so an oversized request is not cut down to a
        // plausible length.
        uint8_t in[LUX_PACKET_SIZE + 1];
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n =
            recvfrom(peer_, in, sizeof(in), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n != static_cast<ssize_t>(LUX_HDR_SIZE + request.size()))
            return "request of " + std::to_string(n) + " bytes";
        if (!(carried_of(in) == carried_))
            fail << "request carries header fields of a datagram that was not accepted; ";

        // A valid reply, then perhaps damage.
        const size_t payload = rng.chance(50) ? rng.range(0, 64) : rng.range(0, LUX_MAX_PAYLOAD);
        Bytes d = rng.bytes(LUX_HDR_SIZE + payload);
        put_be16(d, 2, opcode);
        put_be16(d, 4, static_cast<uint16_t>(payload));
        // A non-zero error code would be refused. The version and opaque bytes stay random, since
        // the model accepts any value there and they feed the carried-fields check.
        d[7] = 0;
        reseal(d);
        bool from_stranger = false;
        if (rng.chance(75)) {
            // Resealed damage gets past the checksum and exercises the later checks; the rest
            // mostly tests the checksum itself.
            const bool resealed = rng.chance(70);
            switch (rng.range(0, 7)) {
            case 0:
                // May draw the value already there, which is harmless because the model judges the
                // final bytes, not the kind of damage.
                d[rng.range(0, LUX_HDR_SIZE - 1)] = rng.byte();
                what << "header byte";
                break;
            case 1: {
                const int s = static_cast<int>(payload);
                const std::vector<int> v = {
                    0, s - 1, s + 1, LUX_MAX_PAYLOAD, LUX_MAX_PAYLOAD + 1, 0xffff};
                const int size =
                    rng.chance(70) ? rng.pick(v) : static_cast<int>(rng.range(0, 0xffff));
                // An empty payload makes s - 1 equal to -1, which is clamped to 0.
                put_be16(d, 4, static_cast<uint16_t>(size < 0 ? 0 : size));
                what << "size " << be16_at(d, 4);
                break;
            }
            case 2:
                d.resize(rng.range(0, 1100), 0x5a);
                what << "length " << d.size();
                break;
            case 3:
                // The offset is never a multiple of 65536, so the opcode always differs: 0xffff
                // plus 1 wraps to 0.
                put_be16(d, 2, static_cast<uint16_t>(opcode + rng.range(1, 0xffff)));
                what << "opcode";
                break;
            case 4:
                d[7] = static_cast<uint8_t>(rng.range(1, 255));
                what << "error code";
                break;
            case 5:
                d = rng.bytes(rng.range(0, 1100));
                what << "random datagram of " << d.size();
                break;
            case 6:
                // XOR with a non-zero value always changes the byte.
                d[rng.range(0, d.size() - 1)] ^= static_cast<uint8_t>(rng.range(1, 255));
                what << "flipped byte";
                break;
            default:
                from_stranger = true;
                what << "from a stranger";
                break;
            }
            if (resealed)
                reseal(d);
            what << (resealed ? " (resealed)" : "");
        }

        // What the client must make of it.
        bool accepted = !from_stranger && d.size() >= LUX_HDR_SIZE && d.size() <= LUX_PACKET_SIZE;
        bool wrong_opcode = false;
        uint16_t size = 0;
        if (accepted) {
            uint32_t announced;
            memcpy(&announced, d.data() + 12, 4);
            size = be16_at(d, 4);
            accepted = be32toh(announced) == checksum_of(d) &&
                       d.size() == LUX_HDR_SIZE + size_t{size} && d[7] == 0;
            // Set only if everything else about the reply is right, since that is the one refusal
            // expected to change the client's status.
            wrong_opcode = accepted && be16_at(d, 2) != opcode;
            accepted = accepted && !wrong_opcode;
        }
        const bool dummy = rng.chance(10);
        GuardedSink snk(robust::pick_capacity(rng, size, LUX_PACKET_SIZE + 100), dummy);
        // An acceptable reply that does not fit still gives -1: 33 bytes into a sink of 32 fails,
        // while a dummy sink returns 33.
        const int want = accepted && (dummy || size <= snk.capacity()) ? size : -1;

        const int sender = from_stranger ? stranger_ : peer_;
        if (sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   sizeof(from)) != static_cast<ssize_t>(d.size()))
            return "sendto: " + std::string(strerror(errno));
        // Cleared so that a mismatch recorded by an earlier case is not taken for this one's.
        client_->status = 0;
        const int got = lux_client_recv_reply(client_, opcode, snk.sink());

        if (got != want)
            fail << "result " << got << ", expected " << want << "; ";
        if (got > LUX_MAX_PAYLOAD || (!dummy && got > snk.capacity()))
            fail << "result " << got << " beyond the sink or a datagram; ";
        if (!snk.guards_intact())
            fail << "bytes outside the sink changed; ";
        if (got >= 0 && !dummy && !snk.holds(Bytes(d.begin() + LUX_HDR_SIZE, d.end()), got))
            fail << "sink does not hold the payload; ";
        if (client_->status != (wrong_opcode ? LUX_STATUS_OPCODE_MISMATCH : 0))
            fail << "status " << client_->status << "; ";
        // Follows accepted rather than want: a reply too large for the sink still passes its
        // header fields on to the next request.
        if (accepted)
            carried_ = carried_of(d.data());
        if (fail.tellp() == 0)
            return {};
        // The seed rebuilds this case's random choices, but carried_ also depends on the cases
        // before it.
        std::ostringstream out;
        out << "seed " << seed << ": reply " << payload << " bytes, " << what.str() << ", datagram "
            << d.size() << " bytes, sink " << (dummy ? "dummy" : std::to_string(snk.capacity()))
            << " => " << fail.str();
        return out.str();
    }

    int peer_ = -1, stranger_ = -1;
    sockaddr_in peer_addr_{}, stranger_addr_{};
    LuxClient *client_ = nullptr;
    Carried carried_;
    std::unique_ptr<robust::QuietLibrary> quiet_;
};

TEST_F(RobustLux, DamagedRepliesAreRefusedAndValidOnesStoredExactly)
{
    // Stops after five failures, as one wrong verdict can leave carried_ out of step and make
    // later cases fail too.
    int failures = 0;
    for (int i = 0; i < 6000 && failures < 5; i++) {
        const std::string f = run_case(3000000 + static_cast<uint64_t>(i));
        if (!f.empty()) {
            ADD_FAILURE() << f;
            failures++;
        }
    }
}

} // namespace
