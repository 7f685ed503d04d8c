// SPDX-License-Identifier: MIT
// Seeded random conversations against the YAK request logic, without a
// socket: the client's transport slots are replaced by a script that serves
// a prepared byte stream and accepts whatever is sent. Valid conversations
// must give exactly their reply; damaged ones may only fail or give a
// result within the sink, and nothing may be read or written outside the
// packet buffer, the stream or the sink.
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "robust_support.h"
#include "valgrind.h"
#include "yak/wire.h"
#include "yakv2/yak/client.h"

namespace
{

using robust::Bytes;
using robust::GuardedSink;
using robust::Rng;
using namespace yakv2;

// What the transport slots see; the client record has no user pointer.
struct Script {
    Bytes stream;
    size_t pos = 0;
    bool refused = false;        // a receive asked for more than the stream holds
    bool outside_packet = false; // a slot was handed memory outside the packet buffer
    int sends = 0;
};
Script script;

bool within_packet(const YakClient *self, const void *buf, unsigned int len)
{
    const auto *start = reinterpret_cast<const uint8_t *>(&self->packet);
    const auto *p = static_cast<const uint8_t *>(buf);
    return p >= start && len <= sizeof(self->packet) &&
           static_cast<size_t>(p - start) <= sizeof(self->packet) - len;
}

int scripted_connect(YakClient *)
{
    return 0;
}

int scripted_set_timeout(YakClient *, int)
{
    return 0;
}

int scripted_send(YakClient *self, const void *buf, unsigned int len)
{
    if (!within_packet(self, buf, len)) {
        script.outside_packet = true;
        return -1;
    }
    script.sends++;
    return 0;
}

int scripted_recv(YakClient *self, void *buf, unsigned int len)
{
    if (!within_packet(self, buf, len)) {
        script.outside_packet = true;
        return -1;
    }
    if (len > script.stream.size() - script.pos) {
        script.refused = true;
        return -1;
    }
    if (len > 0)
        memcpy(buf, script.stream.data() + script.pos, len);
    script.pos += len;
    return 0;
}

// One packet of a conversation in host order, sealed into wire bytes only
// when the stream is assembled, so header damage can be made with or
// without a matching checksum.
struct Packet {
    YAK_PACKET pkt{};
    bool reseal = true; // false: send `kept` as the checksum
    uint32_t kept = 0;
};

void business(Packet &p, uint32_t version, uint16_t body)
{
    yak_ctrl_hdr_init(&p.pkt.ctrl_hdr, version, YAK_CODE_BUSINESS);
    p.pkt.ctrl_hdr.size = body;
    p.pkt.business_hdr.ver =
        version == YAK_VERSION_1_0 ? YAK_BUSINESS_VER_V10 : YAK_BUSINESS_VER_V11;
    p.pkt.business_hdr.opcode = yak_opcode_reversed(7);
}

// The control checksum the packet goes out with.
uint32_t sealed_checksum(const Packet &p, uint32_t version)
{
    if (!p.reseal)
        return p.kept;
    YAK_PACKET pkt = p.pkt;
    const int len = yak_packet_get_size(&pkt, false);
    yak_packet_swap(&pkt, version);
    return yak_packet_calc_checksum(&pkt, len);
}

// Wire bytes of a packet. A size beyond the buffer keeps its announced
// length on the wire, with zero bytes after the buffer's end.
Bytes seal(const Packet &p, uint32_t version)
{
    YAK_PACKET pkt = p.pkt;
    const int len = yak_packet_get_size(&pkt, false);
    yak_packet_swap(&pkt, version);
    yak_packet_set_checksum(&pkt, sealed_checksum(p, version));
    const uint8_t *b = yak_packet_bytes(&pkt);
    Bytes out(b, b + (len < YAK_PACKET_SIZE ? len : YAK_PACKET_SIZE));
    out.resize(static_cast<size_t>(len), 0);
    return out;
}

struct Conversation {
    uint32_t version = YAK_VERSION_1_1;
    uint16_t tid = 0;
    Bytes request;
    Bytes reply;
    uint32_t reply_crc = 0;
    uint32_t announced_crc = 0;
    size_t written = 0; // bytes the client hands the sink, over-long last chunk included
    std::vector<Packet> packets;
};

// A well-formed exchange: the peer acknowledges every request chunk, then
// serves the reply in chunks of random length, either right in the answer
// to the last chunk or after one pull.
Conversation make_v11(Rng &rng, bool dummy_sink)
{
    Conversation c;
    c.version = YAK_VERSION_1_1;
    c.tid = static_cast<uint16_t>(rng.range(0, 0xffff));
    const size_t insize = rng.chance(60) ? rng.range(0, 300) : rng.range(0, 3 * YAK_MAX_PAYLOAD);
    c.request = rng.bytes(insize);
    c.reply = rng.bytes(rng.chance(60) ? rng.range(1, 200) : rng.range(1, 4 * YAK_MAX_PAYLOAD));
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, c.reply.data(), c.reply.size()));
    // A dummy sink has no checksum step, so the client sums what passes:
    // a wrong announcement fails it as it fails any other sink.
    c.reply_crc = crc;
    c.announced_crc = dummy_sink && rng.chance(20) ? crc ^ 0x1 : crc;

    auto reply_packet = [&](uint8_t flags, uint32_t cursor, size_t payload) {
        Packet p;
        business(p, c.version, static_cast<uint16_t>(YAK_BUSINESS_HDR_SIZE + payload));
        YAK_BUSINESS_HDR &bh = p.pkt.business_hdr;
        bh.flags = flags;
        bh.tid = c.tid;
        bh.cursor = cursor;
        bh.total_size = static_cast<uint32_t>(c.reply.size());
        bh.checksum = c.announced_crc;
        return p;
    };

    size_t acked = 0;
    do {
        acked += std::min<size_t>(insize - acked, YAK_MAX_PAYLOAD);
        if (acked < insize || rng.chance(40))
            c.packets.push_back(reply_packet(YAK_FLAG_PUSH_REPLY, static_cast<uint32_t>(acked), 0));
    } while (acked < insize);

    size_t at = 0;
    while (at < c.reply.size()) {
        const size_t left = c.reply.size() - at;
        size_t n = rng.chance(50) ? YAK_MAX_PAYLOAD : rng.range(1, YAK_MAX_PAYLOAD);
        n = std::min(n, left);
        size_t extra = 0;
        // The last chunk may carry more than was announced; the surplus is
        // stored but not counted.
        if (n == left && n < YAK_MAX_PAYLOAD && rng.chance(5))
            extra = rng.range(1, YAK_MAX_PAYLOAD - n);
        Packet p = reply_packet(YAK_FLAG_PULL_REPLY, static_cast<uint32_t>(at), n + extra);
        memcpy(p.pkt.payload, c.reply.data() + at, n);
        if (extra > 0) {
            const Bytes surplus = rng.bytes(extra);
            memcpy(p.pkt.payload + n, surplus.data(), extra);
        }
        c.packets.push_back(p);
        at += n;
        c.written = at + extra;
    }
    return c;
}

// YAKv1.0: one packet each way, no cursor and no reply checksum.
Conversation make_v10(Rng &rng)
{
    Conversation c;
    c.version = YAK_VERSION_1_0;
    c.tid = static_cast<uint16_t>(rng.range(0, 0xffff));
    c.request = rng.bytes(rng.chance(70) ? rng.range(0, 300) : rng.range(0, YAK_MAX_PAYLOAD));
    const size_t most = YAK_MAX_PACKET_BODY - YAK_BUSINESS_HDR_V1_SIZE;
    c.reply = rng.bytes(rng.chance(70) ? rng.range(0, 300) : rng.range(0, most));
    c.written = c.reply.size();
    Packet p;
    business(p, c.version, static_cast<uint16_t>(YAK_BUSINESS_HDR_V1_SIZE + c.reply.size()));
    p.pkt.business_hdr.tid = c.tid;
    if (!c.reply.empty())
        memcpy(yak_packet_bytes(&p.pkt) + YAK_PAYLOAD_OFFSET_V10, c.reply.data(), c.reply.size());
    c.packets.push_back(p);
    return c;
}

uint32_t pick_u32(Rng &rng, uint32_t near)
{
    const std::vector<uint32_t> v = {0,          1,          near - 1,   near + 1,
                                     0x7fffffff, 0x80000000, 0xffffffff, near + YAK_MAX_PAYLOAD};
    return rng.chance(80) ? rng.pick(v) : static_cast<uint32_t>(rng.range(0, 0xffffffff));
}

// Damage to one packet's header fields, made before sealing.
void damage_header(Rng &rng, Packet &p, uint32_t version, std::ostringstream &what)
{
    YAK_CTRL_HDR &ch = p.pkt.ctrl_hdr;
    YAK_BUSINESS_HDR &bh = p.pkt.business_hdr;
    if (p.reseal)
        p.kept = sealed_checksum(p, version);
    p.reseal = rng.chance(85);
    switch (rng.range(0, 9)) {
    case 0:
        ch.code =
            rng.chance(50) ? static_cast<uint8_t>(rng.pick(std::vector<int>{1, 2, 6})) : rng.byte();
        what << "code=" << int(ch.code);
        break;
    case 1: {
        // Any size the field can say, the packet's own bytes following it.
        const std::vector<int> v = {
            0, 7, 8, 19, 20, 21, YAK_MAX_PACKET_BODY, YAK_MAX_PACKET_BODY + 1, 0xffff};
        ch.size = static_cast<uint16_t>(rng.chance(60) ? rng.pick(v) : rng.range(0, 0xffff));
        what << "size=" << ch.size;
        break;
    }
    case 2:
        bh.flags = rng.byte() & 7;
        what << "flags=" << int(bh.flags);
        break;
    case 3:
        bh.tid = static_cast<uint16_t>(rng.chance(50) ? bh.tid + 1 : rng.range(0, 0xffff));
        what << "tid=" << bh.tid;
        break;
    case 4:
        bh.cursor = pick_u32(rng, bh.cursor);
        what << "cursor=" << bh.cursor;
        break;
    case 5:
        bh.total_size = pick_u32(rng, bh.total_size);
        what << "total_size=" << bh.total_size;
        break;
    case 6:
        bh.checksum ^= 1u << rng.range(0, 31);
        what << "reply checksum";
        break;
    case 7:
        bh.ver = rng.byte();
        what << "ver=" << int(bh.ver);
        break;
    case 8:
        if (rng.chance(50))
            ch.error_code = static_cast<uint8_t>(rng.range(1, 255));
        else
            bh.error_code = static_cast<uint8_t>(rng.range(1, 255));
        what << "error code";
        break;
    default:
        p.reseal = false;
        p.kept ^= 1u << rng.range(0, 31);
        what << "control checksum";
        break;
    }
    what << (p.reseal ? " (resealed)" : "") << "; ";
}

// The stream as the client will read it, damaged if asked.
Bytes assemble(Rng &rng, Conversation &c, bool damaged, std::ostringstream &what)
{
    if (damaged) {
        const int header_damage = static_cast<int>(rng.range(0, 2));
        for (int i = 0; i < header_damage && !c.packets.empty(); i++) {
            const size_t k = rng.range(0, c.packets.size() - 1);
            what << "packet " << k << ": ";
            damage_header(rng, c.packets[k], c.version, what);
        }
        if (rng.chance(15) && c.packets.size() > 1) {
            const size_t k = rng.range(0, c.packets.size() - 1);
            c.packets.erase(c.packets.begin() + static_cast<long>(k));
            what << "dropped packet " << k << "; ";
        }
        if (rng.chance(15)) {
            const size_t k = rng.range(0, c.packets.size() - 1);
            c.packets.insert(c.packets.begin() + static_cast<long>(k), c.packets[k]);
            what << "repeated packet " << k << "; ";
        }
    }
    Bytes stream;
    std::vector<size_t> starts;
    for (Packet &p : c.packets) {
        starts.push_back(stream.size());
        const Bytes b = seal(p, c.version);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    if (!damaged || stream.empty())
        return stream;

    const int byte_damage = static_cast<int>(rng.range(0, 3));
    for (int i = 0; i < byte_damage; i++) {
        switch (rng.range(0, 4)) {
        case 0: {
            const size_t at = rng.range(0, stream.size() - 1);
            stream[at] ^= static_cast<uint8_t>(rng.range(1, 255));
            what << "flipped byte " << at << "; ";
            break;
        }
        case 1: {
            // A size field rewritten on the wire: the stream falls out of step.
            const size_t at = rng.pick(starts) + 4;
            if (at + 1 < stream.size()) {
                const uint16_t v = static_cast<uint16_t>(rng.range(0, 0xffff));
                stream[at] = static_cast<uint8_t>(v >> 8);
                stream[at + 1] = static_cast<uint8_t>(v);
                what << "wire size at " << at << "=" << v << "; ";
            }
            break;
        }
        case 2: {
            const size_t at = rng.range(0, stream.size());
            const Bytes junk = rng.bytes(rng.range(1, rng.chance(80) ? 40 : 9000));
            stream.insert(stream.begin() + static_cast<long>(at), junk.begin(), junk.end());
            what << "inserted " << junk.size() << " bytes at " << at << "; ";
            break;
        }
        case 3: {
            const size_t at = rng.chance(50) ? rng.pick(starts) + rng.range(0, 40)
                                             : rng.range(0, stream.size() - 1);
            if (at < stream.size()) {
                stream.resize(at);
                what << "truncated at " << at << "; ";
            }
            break;
        }
        default: {
            const Bytes tail = rng.bytes(rng.range(1, 64));
            stream.insert(stream.end(), tail.begin(), tail.end());
            what << "trailing garbage; ";
            break;
        }
        }
        if (stream.empty())
            break;
    }
    return stream;
}

class RobustYak : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        client_ = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
        client_->connect = scripted_connect;
        client_->disconnect = scripted_connect;
        client_->set_timeout = scripted_set_timeout;
        client_->send = scripted_send;
        client_->recv = scripted_recv;
        quiet_ = std::make_unique<robust::QuietLibrary>();
    }
    void TearDown() override
    {
        quiet_.reset();
        if (client_)
            yak_client_free(client_);
    }

    // Runs one seeded case; returns an empty string or what went wrong.
    std::string run_case(uint64_t seed, bool damaged)
    {
        Rng rng(seed);
        const bool v10 = rng.chance(30);
        const bool dummy = rng.chance(15);
        Conversation c = v10 ? make_v10(rng) : make_v11(rng, dummy);
        std::ostringstream what;
        script = Script{};
        script.stream = assemble(rng, c, damaged, what);
        GuardedSink snk(robust::pick_capacity(rng, c.written, 5 * YAK_MAX_PAYLOAD), dummy);

        ClientSourceBuffer src;
        client_source_buffer_init(&src, c.request.data(), static_cast<int>(c.request.size()));
        client_->version = c.version;
        client_->tid = static_cast<uint16_t>(c.tid - 1);
        const int got = yak_client_request(client_, 7, &src.base, snk.sink());

        std::ostringstream fail;
        if (script.outside_packet)
            fail << "a transport slot was handed memory outside the packet buffer; ";
        if (!snk.guards_intact())
            fail << "bytes outside the sink changed; ";
        if (got < -1 || (!dummy && got > snk.capacity()))
            fail << "result " << got << " outside [-1, " << snk.capacity() << "]; ";
        if (script.refused && got != -1)
            fail << "result " << got << " although the stream ran out; ";
        if (!damaged) {
            int want = static_cast<int>(c.reply.size());
            if (dummy ? c.announced_crc != c.reply_crc
                      : c.written > static_cast<size_t>(snk.capacity()))
                want = -1;
            if (got != want)
                fail << "result " << got << ", expected " << want << "; ";
            if (got >= 0 && !dummy && !snk.holds(c.reply, static_cast<size_t>(got)))
                fail << "sink does not hold the reply; ";
            if (want >= 0 && (script.pos != script.stream.size() || script.refused))
                fail << "read " << script.pos << " of " << script.stream.size() << " bytes; ";
        }
        if (fail.tellp() == 0)
            return {};
        std::ostringstream out;
        out << "seed " << seed << (damaged ? " damaged" : " valid") << " v"
            << (c.version == YAK_VERSION_1_0 ? "1.0" : "1.1") << " request " << c.request.size()
            << " reply " << c.reply.size() << " (" << c.packets.size() << " packets, stream "
            << script.stream.size() << ") sink " << (dummy ? "dummy" : "buffer ")
            << (dummy ? 0 : snk.capacity()) << ": " << what.str() << "=> " << fail.str();
        return out.str();
    }

    void run(uint64_t first_seed, int count, bool damaged)
    {
        int failures = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count && failures < 5; i++) {
            const std::string f = run_case(first_seed + static_cast<uint64_t>(i), damaged);
            if (!f.empty()) {
                ADD_FAILURE() << f;
                failures++;
            }
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        RecordProperty("seconds", std::to_string(s));
    }

    YakClient *client_ = nullptr;
    std::unique_ptr<robust::QuietLibrary> quiet_;
};

// A caller's own slots may block: such a client runs the blocking calls
// only, and a _start refuses before anything reaches a slot.
TEST_F(RobustYak, StartCallsRefuseTheCallersOwnSlots)
{
    ClientSource src;
    ClientSink snk;
    client_source_dummy_init(&src);
    client_sink_dummy_init(&snk);
    script = Script{};
    const uint16_t tid = client_->tid;
    EXPECT_EQ(yak_client_connect_start(client_), -1);
    EXPECT_EQ(yak_client_request_start(client_, 7, &src, &snk), -1);
    EXPECT_EQ(yak_client_disconnect_start(client_), -1);
    EXPECT_EQ(client_->tid, tid);
    EXPECT_EQ(script.pos, 0u);
    pollfd pfd;
    EXPECT_EQ(yak_client_pollfd(client_, &pfd), -1);
    EXPECT_EQ(pfd.fd, -1);
    EXPECT_EQ(yak_client_step(client_, 0), -1);
    // The blocking call still carries a conversation through them.
    EXPECT_EQ(run_case(1000000, false), "");
}

TEST_F(RobustYak, ValidConversationsGiveExactlyTheirReply)
{
    run(1000000, 3000, false);
}

TEST_F(RobustYak, DamagedConversationsFailOrStayInsideTheSink)
{
    run(2000000, yakv2_test::valgrind_share(20000, 4), true);
}

} // namespace
