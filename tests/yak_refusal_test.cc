// SPDX-License-Identifier: MIT
// Every way the peer can get an exchange wrong, and the client's answer:
// the exact messages, in order, and -1.
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "yak_fixture.h"

namespace
{

using yak_peer::Fault;
using yak_peer::FaultKind;
using yak_test::Bytes;

// Drives a real client against a peer that is told to misbehave in one chosen way, and compares
// what the client returns and logs with what is expected. A table holds one row for each case; a
// single test walks it, sets up the peer, connects a fresh client, sends one request unless the
// connect itself should fail, and looks for the row's messages in syslog. Two further tests cover
// a request refused before it is sent and replies with surplus bytes. The faults built by on()
// carry the same opcode as the requests, so the two must change together.
constexpr uint16_t kOpcode = 0x42;

// One row of the table. The defaults describe a plain YAKv1.1 exchange of one byte each way, so a
// row names only what differs, and names it in the order of declaration, which designated
// initializers require.
struct Refusal {
    const char *name;
    Fault fault = {};                  // none: the peer answers correctly
    // Must hold at least one text, as a failed check prints the first; other log lines may lie
    // between them.
    std::vector<std::string> messages; // logged in this order
    uint32_t version = YAK_VERSION_1_1;
    uint32_t request = 1;
    uint32_t reply = 1;
    uint32_t room = 0; // buffer sink capacity; 0: the reply size
    bool push_last = false;
    // Size in bytes of the token the peer hands out; 32 is the most the client takes, and 33 makes
    // the connect fail.
    size_t token = 32;
    // The failure is due in the connect, so the row sends no request and the connect's own result
    // is checked.
    bool at_connect = false;
    bool dummy_sink = false; // the reply goes nowhere, checked as it passes
};

// Packets count from 0, so packet 1 of a 9000-byte reply is the one fetched by the first pull.
// What the value means depends on the kind.
Fault on(FaultKind kind, int packet = 0, uint32_t value = 0)
{
    return Fault{kind, kOpcode, packet, value};
}

// The text logged when the announced checksum is one above the true one. The pattern's seed, 2,
// has to match the one given to reply_of_size in the test, otherwise the second number is not that
// of the bytes received. The sum is unsigned, so a checksum of FFFFFFFF would be announced as
// 00000000.
std::string checksum_message(uint32_t reply)
{
    const Bytes b = yak_peer::pattern(reply, 2);
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
    char text[80];
    snprintf(text, sizeof(text), "Error: Checksum mismatched (%.8X != %.8X)", crc + 1, crc);
    return text;
}

// Closing lines that tell which step gave up: receiving the packet, checking the first reply, or
// pulling a later chunk. They are shared by many rows, so the line before them is what identifies
// the fault.
const std::string kRecv = "Error: yak_client_recv_packet return -1";
const std::string kCheck = "Error: yak_client_check_packet return -1";
const std::string kPull = "Error: yak_client_pull return -1";
const std::string kWrongPayload = "Error: Received YAK packet with wrong payload";

std::vector<Refusal> refusals()
{
    // Sizes are picked around the 8156 bytes of data one packet carries. A request of 8157 needs
    // two packets, so the reply to the first is an acknowledgement that can be wrong. A reply of
    // 9000 comes as 8156 bytes and then 844, so its second chunk should carry cursor 8156.
    return {
        // The request's tid is 2: the token request had 1.
        {.name = "wrong tid",
         .fault = on(FaultKind::wrong_tid, 0, 0x10),
         .messages = {"Error: Transaction ID mismatched (02 != 12)", kCheck}},
        {.name = "wrong tid in a pull",
         .fault = on(FaultKind::wrong_tid, 1),
         .messages = {"Error: Transaction ID mismatched (02 != 03)", kPull},
         .reply = 9000},
        {.name = "wrong packet checksum",
         .fault = on(FaultKind::bad_checksum),
         .messages = {kWrongPayload, kRecv}},
        {.name = "checksum without the placeholder",
         .fault = on(FaultKind::no_placeholder),
         .messages = {kWrongPayload, kRecv}},
        {.name = "business version 3",
         .fault = on(FaultKind::business_version, 0, 3),
         .messages = {"Error: Received YAK packet with mismatched business version 03", kRecv}},
        {.name = "management error code",
         .fault = on(FaultKind::management_error, 0, 0x7f),
         .messages = {"Error: Received YAK packet with management error code 7F", kRecv}},
        {.name = "business error code",
         .fault = on(FaultKind::business_error, 0, 0x21),
         .messages = {"Error: Received YAK packet with business error code 21", kRecv}},
        {.name = "unknown flags",
         .fault = on(FaultKind::flags, 0, 9),
         .messages = {"Error: Recevied YAK packet with unrecognized business flags 09", kCheck}},
        {.name = "PUSH reply to the pull after the last chunk",
         .fault = on(FaultKind::flags, 1, YAK_FLAG_PUSH_REPLY),
         .messages = {"Error: elf->sent >= self->insize, break",
                      "Error: Received YAK packet with PUSH flag when it should be PULL", kPull},
         .push_last = true},
        {.name = "PULL reply before the last chunk",
         .fault = on(FaultKind::flags, 0, YAK_FLAG_PULL_REPLY),
         .messages = {"Error: Server replied YAK packet with PULL flag before it received all "
                      "data"},
         .request = 8157},
        {.name = "wrong acknowledged count",
         .fault = on(FaultKind::ack_cursor, 0, 1),
         .messages = {"Error: 8156 bytes was sent, but server received 8155"},
         .request = 8157},
        {.name = "total size 0",
         .fault = on(FaultKind::total_size, 0, 0),
         .messages = {"Error: Server replied nothing"}},
        {.name = "empty reply chunk",
         .fault = on(FaultKind::empty_chunk),
         .messages = {"Error: Received YAK packet with payload size of 0"}},
        {.name = "wrong reply cursor",
         .fault = on(FaultKind::reply_cursor, 1, 8000),
         .messages = {"Error: Transaction cursor mismatched (8156 != 8000)"},
         .reply = 9000},
        {.name = "last chunk longer than announced, memory sink",
         .fault = on(FaultKind::extra_bytes, 0, 5),
         .messages = {"Error: Sink buffer size is too small", "Error: client_sink_write"},
         .reply = 100},
        {.name = "reply larger than the memory sink",
         .messages = {"Error: Sink buffer size is too small", "Error: client_sink_write"},
         .reply = 9000,
         .room = 8000},
        {.name = "announced reply checksum wrong, into a dummy sink",
         .fault = on(FaultKind::reply_checksum),
         .messages = {checksum_message(9000)},
         .reply = 9000,
         .dummy_sink = true},
        {.name = "announced reply checksum wrong",
         .fault = on(FaultKind::reply_checksum),
         .messages = {checksum_message(9000)},
         .reply = 9000},
        {.name = "size above 8176",
         .fault = on(FaultKind::size_field, 0, 8177),
         .messages = {"Error: Received YAK packet with size 8177, larger than the 8176 bytes a "
                      "packet holds",
                      kRecv}},
        {.name = "YAKv1.1 size below its business header",
         .fault = on(FaultKind::size_field, 0, 19),
         .messages = {"Error: Received YAKv1.1 packet with payload size smaller than business "
                      "header",
                      kRecv}},
        {.name = "YAKv1.0 size below its business header",
         .fault = on(FaultKind::size_field, 0, 7),
         .messages = {"Error: Received YAKv1.0 packet with payload size smaller than business "
                      "header",
                      kRecv},
         .version = YAK_VERSION_1_0},
        {.name = "control packet where a business reply is due",
         .fault = on(FaultKind::control_packet, 0, YAK_CODE_ASSOC_RESPONSE),
         .messages = {"Error: Received YAK packet with control code 02, but expected 05", kCheck}},
        {.name = "YAKv1.0 control packet where a business reply is due",
         .fault = on(FaultKind::control_packet, 0, YAK_CODE_ASSOC_RESPONSE),
         .messages = {"Error: Received YAKv1.0 reply with control code 02 instead of a business "
                      "packet"},
         .version = YAK_VERSION_1_0},
        {.name = "YAKv1.0 request above one packet",
         .messages = {"Error: YAKv1.0 request of 8157 bytes does not fit one packet (at most "
                      "8156 bytes)"},
         .version = YAK_VERSION_1_0,
         .request = 8157},
        {.name = "association answered with another code",
         .fault = Fault{FaultKind::assoc_code, -1, 0, 3},
         .messages = {"Error: Received YAK packet with unexpected control code 03",
                      "Error: yak_client_assoc"},
         .at_connect = true},
        {.name = "association answered with minor version 2",
         .fault = Fault{FaultKind::assoc_version, -1, 0, 0x0102},
         .messages = {"Error: Version mismatched", "Error: yak_client_assoc"},
         .at_connect = true},
        {.name = "association answered with major version 2",
         .fault = Fault{FaultKind::assoc_version, -1, 0, 0x0201},
         .messages = {"Error: Version mismatched", "Error: yak_client_assoc"},
         .at_connect = true},
        {.name = "token longer than 32 bytes",
         .messages = {"Error: Sink buffer size is too small", "Error: client_sink_write",
                      "Error: yak_client_request_token"},
         .token = 33,
         .at_connect = true},
    };
}

// Keeps the fixture's default of reading syslog, without which logged_in_order would have no
// listener to ask.
class Refusals : public yak_test::YakTest
{
};

TEST_F(Refusals, EachBadAnswerIsRefusedWithItsMessage)
{
    for (const Refusal &c : refusals()) {
        SCOPED_TRACE(c.name);
        // A new client for each row, since the transaction number checked below counts from a
        // fresh one and a failed exchange must not colour the next.
        yak_client_free(client_);
        client_ = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
        peer_->clear();
        // Each setting is made for every row, even at its default, so that nothing stays from the
        // row before. It happens ahead of the connect because the token and the association faults
        // act during it.
        peer_->set_handler(yak_peer::reply_of_size(c.reply, 2));
        peer_->set_token(yak_peer::pattern(c.token, 0x70));
        peer_->set_ack_last_with_push(c.push_last);
        peer_->set_fault(c.fault);
        // Many rows share their last message, so a line left from an earlier row could pass for
        // this one's.
        syslog_->clear();

        const int connected = connect(c.version);
        int result = connected;
        if (!c.at_connect) {
            ASSERT_EQ(connected, 0);
            const Bytes payload = yak_peer::pattern(c.request, 3);
            ClientSourceBuffer src;
            client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
            // Without a stated room the buffer fits the announced reply exactly: five extra bytes
            // behind a reply of 100 no longer fit. With room for 8000, the first chunk of 8156 is
            // already too much.
            Bytes room(c.room ? c.room : c.reply, 0);
            ClientSinkBuffer bsnk;
            client_sink_buffer_init(&bsnk, room.data(), static_cast<int>(room.size()));
            ClientSink dsnk;
            client_sink_dummy_init(&dsnk);
            result =
                yak_client_request(client_, kOpcode, &src.base, c.dummy_sink ? &dsnk : &bsnk.base);
            // In YAKv1.1 the token request of the connect took 1, so this request has 2; in
            // YAKv1.0 the number is 1. It holds for refused requests too.
            EXPECT_EQ(client_->tid, c.version == YAK_VERSION_1_1 ? 2 : 1);
        }
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(logged_in_order(c.messages)) << "expected: " << c.messages[0];
        yak_client_disconnect(client_);
        // The peer must be done with this connection before the next row changes its settings, so
        // a time-out here ends the test.
        ASSERT_TRUE(peer_->wait_idle());
    }
}

// The YAKv1.0 mend: nothing of an oversized request leaves the client.
TEST_F(Refusals, OversizedYakV10RequestSendsNothing)
{
    ASSERT_EQ(connect(YAK_VERSION_1_0), 0);
    Bytes reply;
    // The 10000 bytes exceed the 8156 that one YAKv1.0 packet holds, so the client has to refuse
    // before it writes.
    EXPECT_EQ(request(kOpcode, yak_peer::pattern(10000), reply, 16), -1);
    EXPECT_EQ(client_->tid, 1);
    EXPECT_EQ(request(kOpcode, {1}, reply, 16), 1); // the stream is still in step
    const auto seen = peer_->requests();
    // Only the one-byte request may have reached the peer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request.payload, Bytes{1});
}

} // namespace

namespace
{

// Filler behind the last chunk is not part of the reply: a file sink cuts
// it off again before the checksum, and a dummy sink's checksum, summed as
// the chunks pass, leaves it out.
TEST_F(Refusals, BytesBeyondTheAnnouncedSizeAreNotPartOfTheReply)
{
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string path = "/tmp/yak-extra-" + std::to_string(getpid());
    ASSERT_EQ(connect(), 0);
    peer_->set_handler(yak_peer::reply_of_size(100, 2));
    const Bytes payload = {1};
    ClientSourceBuffer src;
    client_source_buffer_init(&src, payload.data(), 1);
    ClientSinkFile file;
    client_sink_file_init(&file, path.c_str());
    ClientSink dummy;
    client_sink_dummy_init(&dummy);
    for (ClientSink *snk : {&file.base, &dummy}) {
        SCOPED_TRACE(snk == &dummy ? "dummy sink" : "file sink");
        // Set again before each request, so both sinks meet the fault: 105 bytes arrive, 100 were
        // announced, and 100 is the result expected.
        peer_->set_fault(on(FaultKind::extra_bytes, 0, 5));
        EXPECT_EQ(yak_client_request(client_, kOpcode, &src.base, snk), 100);
    }
    // Compares the length as well as the content, so a file still holding the five surplus bytes
    // would fail.
    const std::string got = yakv2_test::read_file(path);
    EXPECT_TRUE(Bytes(got.begin(), got.end()) == yak_peer::pattern(100, 2));
    unlink(path.c_str());
}

} // namespace
