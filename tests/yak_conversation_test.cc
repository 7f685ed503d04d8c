// SPDX-License-Identifier: MIT
// Whole YAK conversations against the reference peer over loopback TCP.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "valgrind.h"
#include "yak_connect_again.h"
#include "yak_fixture.h"

namespace
{

using yak_test::Bytes;
using yak_test::YakTest;

// Four of them, or half of one under valgrind (see valgrind.h).
const uint32_t kLarge = static_cast<uint32_t>(yakv2_test::large_transfer(4u << 20));

struct Split {
    uint32_t offset;
    uint32_t len;
};

// How a payload of `size` bytes must be cut into packets.
std::vector<Split> chunks_of(uint32_t size)
{
    std::vector<Split> out;
    uint32_t at = 0;
    // The body runs once even for size 0, because an empty payload still travels as one packet:
    // chunks_of(0) gives {0, 0}. With chunks of at most 8156 bytes, 20000 gives {0, 8156}, {8156,
    // 8156} and {16312, 3688}, while exactly 8156 gives one chunk and no empty one after it.
    do {
        const uint32_t n = std::min<uint32_t>(size - at, YAK_MAX_PAYLOAD);
        out.push_back({at, n});
        at += n;
    } while (at < size);
    return out;
}

// Where the reply goes. A dummy sink keeps nothing, and has no checksum
// step of its own: the reply is checked as it passes.
enum class Sink { memory, file, dummy };

struct Case {
    uint32_t request;
    uint32_t reply;
    bool file_source;
    Sink sink;
};

const char *sink_name(Sink s)
{
    return s == Sink::file ? "file" : s == Sink::dummy ? "dummy" : "buf";
}

std::string name_of(const ::testing::TestParamInfo<Case> &info)
{
    const Case &c = info.param;
    return "req" + std::to_string(c.request) + (c.file_source ? "file" : "buf") + "_rep" +
           std::to_string(c.reply) + sink_name(c.sink);
}

// gtest would print the record's bytes, padding included.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.request << (c.file_source ? " from a file, " : " from memory, ") << c.reply
        << " into a " << sink_name(c.sink) << " sink";
}

class Conversation : public YakTest, public ::testing::WithParamInterface<Case>
{
  protected:
    Conversation() : YakTest(false) {}
};

// The process id keeps test processes that run at the same time off each other's files.
std::string temp_path(const char *tag)
{
    return std::string("/tmp/yak-conv-") + tag + "-" + std::to_string(getpid());
}

// Returns void because gtest's ASSERT macros can only be used in a function that does. O_TRUNC
// makes the file hold exactly `b`, whatever an earlier run left there.
void write_file(const std::string &path, const Bytes &b)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
}

TEST_P(Conversation, PayloadsArriveWholeInChunksAtTheirOffsets)
{
    const Case c = GetParam();
    const Bytes payload = yak_peer::pattern(c.request, 11);
    const Bytes expected = yak_peer::pattern(c.reply, 12);
    peer_->set_handler(yak_peer::reply_of_size(c.reply, 12));
    ASSERT_EQ(connect(), 0);
    const uint16_t tid_before = client_->tid;

    const std::string in_path = temp_path("in"), out_path = temp_path("out");
    ClientSourceBuffer bsrc;
    ClientSourceFile fsrc;
    ClientSinkBuffer bsnk;
    ClientSinkFile fsnk;
    ClientSink dsnk;
    Bytes room(c.reply, 0);
    client_source_buffer_init(&bsrc, payload.data(), static_cast<int>(payload.size()));
    client_source_file_init(&fsrc, in_path.c_str());
    client_sink_buffer_init(&bsnk, room.data(), static_cast<int>(room.size()));
    client_sink_file_init(&fsnk, out_path.c_str());
    client_sink_dummy_init(&dsnk);
    if (c.file_source)
        write_file(in_path, payload);
    unlink(out_path.c_str());

    ClientSink *snk = c.sink == Sink::file    ? &fsnk.base
                      : c.sink == Sink::dummy ? &dsnk
                                              : &bsnk.base;
    const int n = yak_client_request(client_, 0x0102, c.file_source ? &fsrc.base : &bsrc.base, snk);
    ASSERT_EQ(n, static_cast<int>(c.reply));
    if (c.sink == Sink::file) {
        const std::string s = yakv2_test::read_file(out_path);
        EXPECT_TRUE(Bytes(s.begin(), s.end()) == expected) << "reply bytes differ";
    } else if (c.sink == Sink::memory) {
        EXPECT_TRUE(room == expected) << "reply bytes differ";
    }
    unlink(in_path.c_str());
    unlink(out_path.c_str());

    EXPECT_EQ(client_->tid, static_cast<uint16_t>(tid_before + 1));
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 2u); // the token, then this request
    const yak_peer::RequestSeen &r = seen[1];
    EXPECT_EQ(r.request.opcode, 0x0102);
    EXPECT_EQ(r.request.tid, client_->tid);
    EXPECT_TRUE(r.checksum_ok);
    EXPECT_TRUE(r.request.payload == payload) << "request bytes differ";

    // Pushes at their offsets, then one pull per further reply chunk.
    const std::vector<Split> pushes = chunks_of(c.request);
    const std::vector<Split> pulls = chunks_of(c.reply);
    ASSERT_EQ(r.packets.size(), pushes.size() + pulls.size() - 1);
    for (size_t i = 0; i < pushes.size(); i++) {
        EXPECT_EQ(r.packets[i].flags, YAK_FLAG_PUSH);
        EXPECT_EQ(r.packets[i].cursor, pushes[i].offset);
        EXPECT_EQ(r.packets[i].payload_len, pushes[i].len);
        EXPECT_EQ(r.packets[i].total_size, c.request);
        EXPECT_EQ(r.packets[i].tid, client_->tid);
    }
    for (size_t i = 1; i < pulls.size(); i++) {
        const yak_peer::PacketSeen &p = r.packets[pushes.size() + i - 1];
        EXPECT_EQ(p.flags, YAK_FLAG_PULL);
        EXPECT_EQ(p.cursor, pulls[i].offset);
        EXPECT_EQ(p.size, YAK_BUSINESS_HDR_SIZE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Conversation,
    ::testing::Values(Case{0, 1, false, Sink::memory}, Case{1, 8156, false, Sink::file},
                      Case{8156, 9000, true, Sink::memory}, Case{8157, 1, true, Sink::file},
                      Case{20000, 9000, false, Sink::file}, Case{20000, 8156, true, Sink::memory},
                      Case{kLarge, kLarge, true, Sink::file}, Case{kLarge, 1, false, Sink::memory},
                      Case{0, kLarge, false, Sink::memory}, Case{1, 1, false, Sink::dummy},
                      Case{20000, 9000, true, Sink::dummy}, Case{0, kLarge, false, Sink::dummy}),
    name_of);

class Yak : public YakTest
{
};

TEST_F(Yak, OpcodeTravelsLeastSignificantByteFirstAndTidMostSignificantFirst)
{
    ASSERT_EQ(connect(), 0);
    client_->business_type = 0x5a;
    Bytes reply;
    // Opcode and tid are given the same value, 0x0102, so that only their byte order can tell them
    // apart in the header.
    client_->tid = 0x0101; // the next request carries 0x0102
    ASSERT_EQ(request(0x0102, {'h', 'i'}, reply, 2), 2);
    const auto seen = peer_->requests();
    const uint8_t *h = seen.back().packets[0].header;
    EXPECT_EQ(Bytes(h, h + 8), (Bytes{1, 1, 5, 0, 0, 22, 0, 0}));
    // Counted from h + 16, byte 0 is the business type, bytes 2 and 3 are the opcode as 02 01,
    // bytes 6 and 7 the tid as 01 02, and bytes 8 to 11 the CRC-32 of "hi", most significant byte
    // first. The last check of this test ties that constant to zlib's result.
    EXPECT_EQ(Bytes(h + 16, h + 36), (Bytes{0x5a, 2,    0x02, 0x01, 2, 0, 0x01, 0x02, 0xd8, 0x93,
                                            0x2a, 0xac, 0,    0,    0, 2, 0,    0,    0,    0}));
    EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef *>("hi"), 2), 0xd8932aacu);
}

TEST_F(Yak, ConnectAssociatesAndFetchesTheTokenInYakV11Only)
{
    ASSERT_EQ(connect(YAK_VERSION_1_1), 0);
    const Bytes token = yak_peer::pattern(32, 0x70);
    EXPECT_EQ(Bytes(client_->token, client_->token + 32), token);
    // Fetching the token is itself a request and takes the first tid.
    EXPECT_EQ(client_->tid, 1);
    EXPECT_EQ(yak_client_disconnect(client_), 0);
    EXPECT_EQ(client_->sock, -1);
    // The peer serves each connection on its own thread: let the first one
    // finish so the control codes are recorded in conversation order.
    ASSERT_TRUE(peer_->wait_idle());

    // Clears the token of the first connection, which would otherwise still be there and look like
    // one fetched over YAKv1.0.
    memset(client_->token, 0, sizeof(client_->token));
    ASSERT_EQ(connect(YAK_VERSION_1_0), 0);
    EXPECT_EQ(Bytes(client_->token, client_->token + 32), Bytes(32, 0));
    // Still 1 from the first connection: disconnecting does not reset the counter, and connecting
    // over YAKv1.0 sends no request that would raise it.
    EXPECT_EQ(client_->tid, 1);
    EXPECT_EQ(yak_client_disconnect(client_), 0);
    ASSERT_TRUE(peer_->wait_idle());
    // Both dialects leave the same three control codes, so the token fetch adds none.
    EXPECT_EQ(peer_->controls(), (Bytes{1, 2, 6, 1, 2, 6}));
    EXPECT_EQ(peer_->connections(), 2);
}

TEST_F(Yak, ConnectLogsItsStepsAtInfoLevel)
{
    YAKV2_REQUIRE_TRACE();
    ASSERT_EQ(connect(YAK_VERSION_1_1), 0);
    EXPECT_TRUE(logged_like("Info: yak_client_assoc ", " assoc successfully.\r\n"));
    EXPECT_TRUE(logged_like("Info: yak_client_connect ", " : return 0\r\n"));
}

// Without trace a conversation writes nothing at info level, while its
// errors stay word for word; traced, every packet is dumped.
TEST_F(Yak, InfoLinesAndHexDumpsOnlyInTracedBuilds)
{
    ASSERT_EQ(connect(YAK_VERSION_1_1), 0);
    Bytes reply;
    ASSERT_EQ(request(3, Bytes(20, 'x'), reply, 10), -1); // the echo does not fit
    // Lines are read as they arrive, so the count below waits for the error, which comes after the
    // info lines of the association and of the packets sent before it.
    ASSERT_TRUE(syslog_->wait_for("Error: client_sink_write"));
    int info = 0, dumps = 0;
    for (const auto &l : syslog_->lines())
        if (l.severity() == LOG_INFO) {
            info++;
            dumps += l.text == "Info: 01  01  01  00 "; // the association request
        }
    if (YAKV2_TRACE) {
        EXPECT_GT(info, 20);
        EXPECT_EQ(dumps, 1);
    } else {
        EXPECT_EQ(info, 0);
    }
}

TEST_F(Yak, ReconnectAfterDisconnectServesRequestsAgain)
{
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(connect(), 0);
        Bytes reply;
        ASSERT_EQ(request(7, {1, 2, 3}, reply, 3), 3);
        EXPECT_EQ(reply, (Bytes{1, 2, 3}));
        ASSERT_EQ(yak_client_disconnect(client_), 0);
    }
    EXPECT_EQ(client_->tid, 6); // a token and a request per round
    ASSERT_TRUE(peer_->wait_idle());
    EXPECT_EQ(peer_->connections(), 3);
}

TEST_F(Yak, ConnectOnAnOpenTransportEndsItsConversationFirst)
{
    yak_connect_again_test::expect_open_conversation_ended(yak_test::new_v11_client, *peer_);
}

TEST_F(Yak, YakV10RoundTripsCarryOnePacketEachWay)
{
    ASSERT_EQ(connect(YAK_VERSION_1_0), 0);
    for (uint32_t size : {0u, 1u, 8156u}) {
        const Bytes payload = yak_peer::pattern(size, size);
        Bytes reply;
        ASSERT_EQ(request(0x0203, payload, reply, 8156), static_cast<int>(size));
        EXPECT_TRUE(reply == payload);
        const auto seen = peer_->requests();
        ASSERT_EQ(seen.back().packets.size(), 1u);
        EXPECT_EQ(seen.back().request.ver, YAK_BUSINESS_VER_V10);
        // The peer sees tid 0 in each YAKv1.0 request, although the client goes on counting:
        // client_->tid is 4 at the end, after three echoes and the large reply.
        EXPECT_EQ(seen.back().request.tid, 0);
        EXPECT_EQ(seen.back().packets[0].size, size + 8);
    }
    // The largest reply one YAKv1.0 packet can carry.
    peer_->set_handler(yak_peer::reply_of_size(8168, 3));
    Bytes reply;
    EXPECT_EQ(request(0x0203, {}, reply, 8168), 8168);
    EXPECT_TRUE(reply == yak_peer::pattern(8168, 3));
    EXPECT_EQ(client_->tid, 4);
}

TEST_F(Yak, EmptyRequestAfterAPayloadCarriesTheChecksumOfNothing)
{
    ASSERT_EQ(connect(), 0);
    peer_->set_handler(yak_peer::reply_of_size(4));
    Bytes reply;
    ASSERT_EQ(request(9, yak_peer::pattern(100), reply, 4), 4);
    ClientSource none;
    client_source_dummy_init(&none);
    // The checksum of the first payload is still in the client here, and setting up the empty
    // source does not touch it. The next request has to replace it, or it would send a stale
    // value.
    EXPECT_EQ(client_->incrc, crc32(0L, yak_peer::pattern(100).data(), 100));
    ClientSinkBuffer snk;
    uint8_t room[4];
    client_sink_buffer_init(&snk, room, 4);
    ASSERT_EQ(yak_client_request(client_, 9, &none, &snk.base), 4);
    const auto seen = peer_->requests();
    // The CRC-32 of no bytes is 0, which is also what has to remain in incrc afterwards.
    EXPECT_EQ(seen.back().packets[0].checksum, 0u);
    EXPECT_TRUE(seen.back().checksum_ok);
    EXPECT_EQ(client_->incrc, 0u);
}

TEST_F(Yak, LastChunkAnsweredWithPushIsFollowedByOnePull)
{
    peer_->set_ack_last_with_push(true);
    ASSERT_EQ(connect(), 0);
    peer_->set_handler(yak_peer::reply_of_size(9000, 5));
    Bytes reply;
    ASSERT_EQ(request(3, yak_peer::pattern(8157), reply, 9000), 9000);
    EXPECT_TRUE(reply == yak_peer::pattern(9000, 5));
    const auto r = peer_->requests().back();
    // 8157 bytes make two pushes. As the last one is answered with a push and no data, the client
    // has to pull the first reply chunk too, at 0, and then the second at 8156. Without that
    // setting the same exchange would take three packets.
    ASSERT_EQ(r.packets.size(), 4u);
    EXPECT_EQ(r.packets[2].flags, YAK_FLAG_PULL);
    EXPECT_EQ(r.packets[2].cursor, 0u);
    EXPECT_EQ(r.packets[3].cursor, 8156u);
    // The client logs this at error level even though the request succeeds.
    EXPECT_TRUE(syslog_->wait_for("Error: elf->sent >= self->insize, break"));
}

TEST_F(Yak, EveryBusinessPacketLeavesAConsoleTrace)
{
    // Empties what earlier tests have written. truncate works on a regular file and not on a
    // character device, so /dev/console has to be a plain file here.
    ASSERT_EQ(truncate("/dev/console", 0), 0);
    // Set before connecting, because the token's packet leaves a trace line with this type as
    // well.
    client_->business_type = 7;
    ASSERT_EQ(connect(), 0); // the token: one packet
    Bytes reply;
    peer_->set_handler(yak_peer::reply_of_size(9000));
    ASSERT_EQ(request(3, yak_peer::pattern(8157), reply, 9000), 9000); // 2 pushes, 1 pull
    std::string expected;
    // Without trace the condition fails at once and the expected text stays empty. With it there
    // are four lines: the token, two pushes and one pull.
    for (int i = 0; YAKV2_TRACE && i < 4; i++)
        expected += "[OXBOW Console] 1 7\n";
    EXPECT_EQ(yakv2_test::read_file("/dev/console"), expected) << "none without trace";
}

TEST_F(Yak, InfoLinesShowPayloadsEscapedAndBounded)
{
    YAKV2_REQUIRE_TRACE();
    ASSERT_EQ(connect(YAK_VERSION_1_0), 0);
    Bytes reply;
    // A longer exchange first leaves non-NUL bytes behind the short payload
    // in the packet buffer: the lines must stop at the payload's end anyway.
    ASSERT_EQ(request(5, Bytes(100, 'A'), reply, 200), 100);
    const Bytes payload = {'o', 'k', '\n', 0x1b, '\\'};
    ASSERT_EQ(request(5, payload, reply, 16), 5);
    EXPECT_TRUE(logged_like("Info: yak_client_sendrecv ",
                            " receive len = 5, receive buf = ok\\x0a\\x1b\\\\\r\n"));
    EXPECT_TRUE(
        logged_like("Info: yak_client_prepare_request ", " : pPayloadV1 ok\\x0a\\x1b\\\\ \r\n"));
}

} // namespace

// A reply stored over an existing, longer file replaces it in both dialects:
// YAKv1.0 carries no checksum, yet the old tail must not survive behind it.
TEST_F(Yak, ReplyIntoALongerFileLeavesExactlyTheReply)
{
    const std::string out_path = temp_path("longer");
    const Bytes reply = yak_peer::pattern(10, 5);
    peer_->set_handler(yak_peer::reply_of_size(10, 5));
    for (uint32_t version : {YAK_VERSION_1_0, YAK_VERSION_1_1}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(connect(version), 0);
        // Written anew for each dialect, since the round before leaves only 10 bytes. If the sink
        // did not shorten the file, 90 of these bytes would follow the reply and the comparison
        // would fail.
        write_file(out_path, Bytes(100, 'z'));
        ClientSource src;
        ClientSinkFile snk;
        client_source_dummy_init(&src);
        client_sink_file_init(&snk, out_path.c_str());
        EXPECT_EQ(yak_client_request(client_, 0x0102, &src, &snk.base), 10);
        const std::string got = yakv2_test::read_file(out_path);
        EXPECT_TRUE(Bytes(got.begin(), got.end()) == reply) << got.size() << " bytes in the file";
        yak_client_disconnect(client_);
    }
    unlink(out_path.c_str());
}
