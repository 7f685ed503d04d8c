// SPDX-License-Identifier: MIT
// The LUX client against the reference responder over loopback, inside the
// test sandbox where 127.0.0.1:20002 belongs to the test.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

#include "lux_fixture.h"
#include "yakv2/log.h"

using namespace yakv2_test;

namespace
{

// The two bytes differ, so an opcode left in the wrong byte order (0x3412) would not compare
// equal.
constexpr uint16_t kOpcode = 0x1234;

// Each test gets a fresh log listener, responder and client. The members are destroyed in reverse
// order of declaration, so the client goes before the responder it talks to, and the log listener
// goes last.
class LuxClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Nothing is bound before the sandbox is known to be there.
        LUX_REQUIRE_SANDBOX();
        // The listener is up before the responder and the client are made, so what they log on the
        // way is caught here and dropped by the clear() at the end.
        syslog.emplace();
        quiet.emplace();
        responder.emplace();
        // An empty error text means the responder started. A fatal failure in SetUp() keeps the
        // test body from running, so the tests need not check again.
        ASSERT_EQ(responder->error(), "");
        client.reset(lux_client_new(nullptr, nullptr));
        ASSERT_NE(client, nullptr);
        // The tests compare the whole list of logged lines, so it has to start empty.
        syslog->clear();
    }

    // Exactly one line was logged, and it is `text`.
    void expect_only_line(const std::string &text)
    {
        // Wait first: the line may reach the listener after the call that logged it has returned.
        // The comparison then also fails on a second line collected by that time.
        EXPECT_TRUE(syslog->wait_for(text)) << text;
        EXPECT_EQ(syslog->texts(), std::vector<std::string>{text});
    }

    // These are optional so that they are built in SetUp(), after the sandbox check, and not
    // together with the fixture object.
    std::optional<SyslogListener> syslog;
    std::optional<QuietStderr> quiet;
    std::optional<LuxResponder> responder;
    LuxClientPtr client;
};

TEST_F(LuxClientTest, NewClientHasDefaults)
{
    EXPECT_EQ(client->timeout, 10);
    EXPECT_GE(client->sock, 0);
    EXPECT_EQ(client->status, 0);
    EXPECT_EQ(lux_peer_text(client.get()), "127.0.0.1:20002");
}

// One client makes twelve round trips, three sizes into four kinds of sink, so state left behind
// by one exchange would disturb the next.
TEST_F(LuxClientTest, RoundTripsIntoEverySink)
{
    // mkstemp() writes the final name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/lux-sink.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on; the file sink is given the path, not this descriptor.
    close(fd);
    // Nothing, a single byte, and the largest payload: 16 header bytes + 1008 = 1024. The test of
    // refused requests covers 1009.
    for (size_t size : {0, 1, 1008}) {
        // A device cannot give the reply back; it gets the reply size all the same.
        for (const char *kind : {"buffer", "file", "dummy", "/dev/null"}) {
            SCOPED_TRACE(std::string(kind) + " sink, payload " + std::to_string(size));
            const std::vector<uint8_t> payload = lux_pattern(size);
            // Forgets the requests of earlier rounds, so that exactly one is expected below.
            responder->clear();
            ASSERT_EQ(lux_send(client.get(), kOpcode, payload), 0);

            std::vector<uint8_t> got(LUX_MAX_PAYLOAD, 0xEE);
            ClientSinkBuffer buf;
            client_sink_buffer_init(&buf, got.data(), static_cast<int>(got.size()));
            ClientSinkFile file;
            client_sink_file_init(&file, path);
            ClientSink dummy;
            client_sink_dummy_init(&dummy);
            ClientSinkFile device;
            client_sink_file_init(&device, "/dev/null");
            // An existing, longer file: the reply must replace it, old tail included.
            ASSERT_EQ(truncate(path, 2 * LUX_PACKET_SIZE), 0);
            // The first letter of the name picks the sink; "/dev/null" starts with none of the
            // three letters and falls through to the device.
            ClientSink *snk = kind[0] == 'b'   ? &buf.base
                              : kind[0] == 'f' ? &file.base
                              : kind[0] == 'd' ? &dummy
                                               : &device.base;
            // Success returns the payload size, so 0 is a good result for an empty reply and
            // failure has to be told by -1.
            ASSERT_EQ(lux_client_recv_reply(client.get(), kOpcode, snk), static_cast<int>(size));

            const auto requests = responder->received();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_TRUE(requests[0].valid);
            EXPECT_EQ(requests[0].length, LUX_HDR_SIZE + size);
            EXPECT_EQ(requests[0].hdr.version, LUX_VERSION);
            EXPECT_EQ(requests[0].hdr.opcode, kOpcode);
            EXPECT_EQ(requests[0].payload, payload);
            // The dummy and the device keep nothing that could be compared; for them the return
            // value is the whole check.
            if (kind[0] == 'b') {
                EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + size), payload);
            } else if (kind[0] == 'f') {
                // The whole file is compared, so a sink that wrote the reply but left the old
                // length in place would fail here.
                EXPECT_EQ(read_file(path), std::string(payload.begin(), payload.end()));
            }
        }
    }
    unlink(path);
    EXPECT_EQ(syslog->texts(), std::vector<std::string>{});
}

// A reply without payload goes through the same steps as any other, including one write. Skipping
// them would leave an existing file with its old contents.
TEST_F(LuxClientTest, EmptyReplyStillOpensWritesAndClosesTheSink)
{
    ASSERT_EQ(lux_send(client.get(), kOpcode, {}), 0);
    RecordingSink snk;
    ASSERT_EQ(lux_client_recv_reply(client.get(), kOpcode, &snk.buf.base), 0);
    EXPECT_EQ(snk.opens, 1);
    EXPECT_EQ(snk.writes, 1);
    EXPECT_EQ(snk.closes, 1);
}

// A refused request sends nothing: the responder's first datagram is the
// request that follows.
TEST_F(LuxClientTest, RefusedRequestsSendNothingAndCloseTheSource)
{
    // close_result is what the source's close step returns, so the second row fails although its 8
    // bytes are well within the limit.
    struct Case {
        const char *name;
        size_t size;
        int close_result;
        const char *message;
        int kind;
    } cases[] = {
        {"1009 bytes", 1009, 0, "Error: Payload size > 1008 is not supported", YAKV2_ERR_USAGE},
        {"source close fails", 8, -1, "Error: client_source_close", YAKV2_ERR_SOURCE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        responder->clear();
        syslog->clear();
        const std::vector<uint8_t> payload = lux_pattern(c.size);
        RecordingSource src(payload);
        src.close_result = c.close_result;
        // The source is opened before the request is refused, so both refusals must still close it
        // exactly once.
        EXPECT_EQ(lux_client_send_request(client.get(), kOpcode, &src.buf.base), -1);
        EXPECT_EQ(src.opens, 1);
        EXPECT_EQ(src.closes, 1);
        expect_only_line(c.message);
        EXPECT_EQ(lux_client_last_error(client.get())->kind, c.kind);
        // The record kept in the client holds the same text as the logged line.
        EXPECT_STREQ(lux_client_last_error(client.get())->text, c.message);

        // The follow-up uses 0x1235. Had the refused request gone out, there would be two
        // requests, the first of them with 0x1234. Receiving the reply first ensures the responder
        // has seen what was sent.
        ASSERT_EQ(lux_send(client.get(), kOpcode + 1, {1, 2}), 0);
        ASSERT_EQ(lux_recv(client.get(), kOpcode + 1), 2);
        const auto requests = responder->received();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].hdr.opcode, kOpcode + 1);
    }
}

// This does not use the fixture, because no responder or ready client is needed; the sandbox check
// therefore has to be repeated here.
TEST(LuxClientNew, RefusesHostsThatAreNotNumericIpv4)
{
    LUX_REQUIRE_SANDBOX();
    SyslogListener syslog;
    QuietStderr quiet;
    // A name that would need a lookup, an IPv6 address, an octet above 255, and an empty string.
    for (const char *host : {"localhost", "::1", "127.0.0.256", ""}) {
        SCOPED_TRACE(host);
        syslog.clear();
        EXPECT_EQ(lux_client_new(host, nullptr), nullptr);
        ASSERT_TRUE(syslog.wait_count(1));
        const auto texts = syslog.texts();
        ASSERT_EQ(texts.size(), 1u);
        // rfind() with position 0 tests for a prefix. The rest of the text is the resolver's own
        // and is pinned only for "localhost" below.
        EXPECT_EQ(texts[0].rfind("Error: getaddrinfo: ", 0), 0u) << texts[0];
    }
    syslog.clear();
    EXPECT_EQ(lux_client_new("localhost", nullptr), nullptr);
    // EAI_NONAME is what getaddrinfo() gives for a name when only numeric hosts are allowed, so
    // even a name that normally resolves is turned down.
    EXPECT_TRUE(syslog.wait_for(std::string("Error: getaddrinfo: ") + gai_strerror(EAI_NONAME)));
}

// Every way a datagram is turned away. None of them may change where the
// next request goes or what its header carries, and the client stays usable.
TEST_F(LuxClientTest, RejectedDatagrams)
{
    const std::vector<uint8_t> payload = lux_pattern(4);
    LuxReply good;
    good.opcode = kOpcode;
    good.payload = payload;
    // Built with the same opcode, payload and opaque8 as the "bad checksum" row, so that its
    // checksum is the one expected in that row's message. Changing one without the other breaks
    // the row.
    const std::vector<uint8_t> good_bytes = lux_build_datagram(good, {.opaque8 = 99});
    uint32_t good_crc;
    // The field is copied out because a byte vector promises no alignment for a 32-bit read. It is
    // in network order and is converted before printing.
    memcpy(&good_crc, &good_bytes[offsetof(LUX_HDR, checksum)], sizeof(good_crc));
    good_crc = be32toh(good_crc);
    char bad_crc_text[96];
    // The spoilt value comes first and the right one second. They differ in one bit: with a right
    // value of 12345678 the text would read (12355678 != 12345678).
    snprintf(bad_crc_text, sizeof(bad_crc_text),
             "Error: Received LUX packet with wrong checksum (%.8X != %.8X)",
             good_crc ^ 0x00010000u, good_crc);

    // payload is the size of the request, which the responder echoes. Severities are syslog
    // levels, 3 for errors and 4 for warnings. status is 1 after a time-out, 2 after another
    // opcode and 0 for the other rows; peer_code is -1 unless the peer sent an error code.
    struct Case {
        const char *name;
        LuxFault fault;
        size_t payload;
        std::string message;
        int severity;
        int status;
        int kind; // what lux_client_last_error() tells
        int peer_code;
        // Rows without a finer reason leave this off and so expect that none is recorded.
        int detail = YAKV2_ERR_DETAIL_NONE;
    } cases[] = {
        {"time-out",
         {.silent = true},
         4,
         "Warning: Receiving LUX packet exceeded timeout",
         4,
         1,
         YAKV2_ERR_TIMEOUT,
         -1,
         YAKV2_ERR_WAIT},
        {"other opcode",
         {.opcode = kOpcode + 1},
         4,
         "Warning: Received LUX packet with mismatched opcode",
         4,
         2,
         YAKV2_ERR_PROTOCOL,
         -1,
         YAKV2_ERR_OTHER_OPCODE},
        {"error code",
         {.error_code = 0x5A, .opaque8 = 99},
         4,
         "Error: Received LUX packet with error code 5A",
         3,
         0,
         YAKV2_ERR_PEER,
         0x5A},
        {"bad checksum",
         {.opaque8 = 99, .bad_checksum = true},
         4,
         bad_crc_text,
         3,
         0,
         YAKV2_ERR_CHECKSUM,
         -1},
        {"20 bytes whose size says 8",
         {.opaque8 = 99, .size = 8},
         4,
         "Error: Received LUX packet with mismatched size",
         3,
         0,
         YAKV2_ERR_PROTOCOL,
         -1},
        {"runt",
         {.length = 10},
         4,
         "Error: Received LUX packet with size too small (10)",
         3,
         0,
         YAKV2_ERR_PROTOCOL,
         -1},
        // Its first 1024 bytes check: only its real length gives it away.
        {"longer than 1024 bytes",
         {.opaque8 = 99, .length = 1100},
         1008,
         "Error: Received LUX packet with size too large (1100)",
         3,
         0,
         YAKV2_ERR_PROTOCOL,
         -1},
        {"from another address",
         {.opaque8 = 99, .from_other = true},
         4,
         "Warning: Dropped LUX packet from " + lux_addr_text(responder->other_address()) +
             ", the request went to 127.0.0.1:20002",
         4,
         0,
         YAKV2_ERR_PROTOCOL,
         -1,
         YAKV2_ERR_OTHER_SENDER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, because status outlives a later success: the 1 from the
        // time-out row would otherwise show up in rows that expect 0.
        client.reset(lux_client_new(nullptr, nullptr));
        ASSERT_NE(client, nullptr);
        // Keeps the row with the silent responder short.
        client->timeout = 1;
        responder->clear();
        // The fault is queued before the request is sent and is used up by one reply, so the
        // second exchange below gets a plain echo.
        responder->push_fault(c.fault);
        syslog->clear();

        const std::vector<uint8_t> request = lux_pattern(c.payload);
        ASSERT_EQ(lux_send(client.get(), kOpcode, request), 0);
        RecordingSink snk;
        EXPECT_EQ(lux_client_recv_reply(client.get(), kOpcode, &snk.buf.base), -1);
        // The datagram is judged before the sink is touched, so a rejected one cannot destroy what
        // the sink already holds.
        EXPECT_EQ(snk.opens, 0);
        // The buffer still has its 0xEE filling from end to end.
        EXPECT_EQ(snk.data, std::vector<uint8_t>(LUX_MAX_PAYLOAD, 0xEE));
        EXPECT_EQ(client->status, c.status);
        expect_only_line(c.message);
        const Yakv2Error *e = lux_client_last_error(client.get());
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->detail, c.detail);
        EXPECT_EQ(e->peer_code, c.peer_code);
        EXPECT_EQ(e->text, c.message);
        const auto lines = syslog->lines();
        // The checks before this one do not stop the test when they fail, so the list may be empty
        // and lines[0] must not be read then.
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].severity(), c.severity);
        }

        // Still usable, the same peer, the creation header, the status kept.
        EXPECT_EQ(lux_peer_text(client.get()), "127.0.0.1:20002");
        std::vector<uint8_t> got;
        ASSERT_EQ(lux_send(client.get(), kOpcode, payload), 0);
        ASSERT_EQ(lux_recv(client.get(), kOpcode, &got), 4);
        EXPECT_EQ(got, payload);
        // A good reply clears the last error but leaves status as the rejected datagram set it.
        EXPECT_EQ(client->status, c.status);
        EXPECT_EQ(lux_client_last_error(client.get())->kind, YAKV2_ERR_NONE);
        const auto requests = responder->received();
        ASSERT_EQ(requests.size(), 2u);
        // Several rejected replies carried 99. Only an accepted reply may hand its opaque8 on to
        // later requests, so the next header still has 0.
        EXPECT_EQ(requests[1].hdr.opaque8, 0u);
        EXPECT_EQ(requests[1].hdr.error_code, 0u);
        EXPECT_EQ(requests[1].hdr.version, LUX_VERSION);
    }
}

// The record of a failed reception is the same whatever the log handler
// does with its line, and with the trace off.
TEST_F(LuxClientTest, LastErrorDoesNotDependOnTheLogHandler)
{
    // text_start is only a prefix, since the checksum message goes on with values that are not
    // worked out here.
    struct Row {
        LuxFault fault;
        int kind;
        int peer_code;
        std::string text_start;
    } rows[] = {
        {{.error_code = 0x21},
         YAKV2_ERR_PEER,
         0x21,
         "Error: Received LUX packet with error code 21"},
        {{.bad_checksum = true}, YAKV2_ERR_CHECKSUM, -1, "Error: Received LUX packet with wrong"},
        {{.opcode = kOpcode + 1}, YAKV2_ERR_PROTOCOL, -1, "Warning: Received LUX packet with"},
    };
    // A handler's return value tells whether it has dealt with the line: 1 takes it, 0 passes it
    // on. Neither lambda captures anything, which lets them convert to plain function pointers.
    const yakv2_log_handler_fn takes = [](void *, int, const char *, int, const char *) {
        return 1;
    };
    const yakv2_log_handler_fn passes = [](void *, int, const char *, int, const char *) {
        return 0;
    };
    for (const yakv2_log_handler_fn handler : {takes, passes, yakv2_log_handler_fn{nullptr}}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.text_start);
            responder->clear();
            responder->push_fault(row.fault);
            ASSERT_EQ(lux_send(client.get(), kOpcode, lux_pattern(4)), 0);
            // The trace is on only together with the passing handler; the taking handler and the
            // null one run with it off.
            yakv2_set_trace(handler == passes);
            yakv2_set_log_handler(handler, nullptr);
            RecordingSink snk;
            const int rc = lux_client_recv_reply(client.get(), kOpcode, &snk.buf.base);
            // Handler and trace are set without naming a client, so they are put back before the
            // checks, whatever those find, and later tests log as usual.
            yakv2_set_log_handler(nullptr, nullptr);
            yakv2_set_trace(1);
            EXPECT_EQ(rc, -1);
            const Yakv2Error *e = lux_client_last_error(client.get());
            EXPECT_EQ(e->kind, row.kind);
            EXPECT_EQ(e->peer_code, row.peer_code);
            EXPECT_EQ(std::string(e->text).rfind(row.text_start, 0), 0u) << e->text;
        }
    }
    // A null client still yields a record that can be read, one of kind YAKV2_ERR_USAGE.
    EXPECT_EQ(lux_client_last_error(nullptr)->kind, YAKV2_ERR_USAGE);
}

// A log handler that frees the client whose reception logged the message:
// the reception goes on with the client intact, returns -1, and the client
// and its socket are released as it returns. Both forms of the reception;
// the one without waiting only where a datagram is there.
TEST_F(LuxClientTest, HandlerFreeingItsClientDuringAReception)
{
    // Passed to the handler as its context. fired limits it to one free, even if a line with the
    // same start is logged again.
    struct Hand {
        LuxClient *client;
        const char *trigger;
        bool fired;
    };
    auto handler = [](void *context, int, const char *, int, const char *text) {
        auto *h = static_cast<Hand *>(context);
        // Only the start of the line is compared, because some of the messages end in addresses or
        // checksums. Other lines go by untouched.
        if (!h->fired && strncmp(text, h->trigger, strlen(h->trigger)) == 0) {
            h->fired = true;
            lux_client_free(h->client);
        }
        return 0;
    };
    const struct {
        const char *name;
        LuxFault fault;
        const char *trigger;
    } rows[] = {
        {"time-out", {.silent = true}, "Warning: Receiving LUX packet exceeded timeout"},
        {"other opcode", {.opcode = kOpcode + 1}, "Warning: Received LUX packet with mismatched"},
        {"bad checksum", {.bad_checksum = true}, "Error: Received LUX packet with wrong checksum"},
        {"from another address", {.from_other = true}, "Warning: Dropped LUX packet from"},
    };
    for (const auto &row : rows) {
        for (const bool nowait : {false, true}) {
            // With a silent responder no datagram would come, and the poll() below would fail.
            if (nowait && row.fault.silent)
                continue;
            SCOPED_TRACE(std::string(row.name) + (nowait ? ", without waiting" : ""));
            // A raw pointer, because the handler frees the client; an owning pointer would free it
            // a second time.
            LuxClient *c = lux_client_new(nullptr, nullptr);
            ASSERT_NE(c, nullptr);
            // Kept aside because c must not be read once the reception has returned.
            const int sock = c->sock;
            // With 0 the time-out row ends without a real wait; the others have 5 so that the
            // reply has time to come.
            c->timeout = row.fault.silent ? 0 : 5;
            // The time-out waits for a request never sent: a silent one could
            // still be on its way to the responder when the next row begins.
            if (!row.fault.silent) {
                responder->clear();
                responder->push_fault(row.fault);
                ASSERT_EQ(lux_send(c, kOpcode, lux_pattern(4)), 0);
            }
            RecordingSink snk;
            // This has to outlive the handler's registration, which is taken back right after the
            // reception.
            Hand hand = {c, row.trigger, false};
            ASSERT_EQ(yakv2_set_log_handler(handler, &hand), 0);
            int rc;
            if (nowait) {
                pollfd pfd = {c->sock, POLLIN, 0};
                // Makes sure the reply has arrived, since the call that follows does not wait for
                // it.
                ASSERT_EQ(poll(&pfd, 1, 5000), 1);
                rc = lux_client_recv_reply_nowait(c, kOpcode, &snk.buf.base);
            } else {
                rc = lux_client_recv_reply(c, kOpcode, &snk.buf.base);
            }
            yakv2_set_log_handler(nullptr, nullptr);
            EXPECT_TRUE(hand.fired);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(snk.opens, 0);
            // fcntl() fails on a closed descriptor. This works because nothing here opens a new
            // one that could be given the same number before the check.
            EXPECT_EQ(fcntl(sock, F_GETFD), -1); // the socket went with the client
        }
    }
}

// A reply to another request is dropped, and the next call takes the next
// datagram rather than looking for a better one.
TEST_F(LuxClientTest, NextCallReceivesTheDatagramAfterAnotherOpcode)
{
    // Applies to the first reply only. The payloads are one and two bytes long, so the returned
    // size tells which reply was taken.
    responder->push_fault({.opcode = kOpcode + 1});
    ASSERT_EQ(lux_send(client.get(), kOpcode, {1}), 0);
    ASSERT_EQ(lux_send(client.get(), kOpcode, {2, 2}), 0);
    // Both requests have reached the responder before the first reception starts.
    ASSERT_TRUE(responder->wait_received(2));
    std::vector<uint8_t> got;
    EXPECT_EQ(lux_recv(client.get(), kOpcode, &got), -1);
    EXPECT_EQ(client->status, 2);
    // The same call as before, now successful: the dropped datagram was consumed and is not seen
    // again.
    EXPECT_EQ(lux_recv(client.get(), kOpcode, &got), 2);
    EXPECT_EQ(got, (std::vector<uint8_t>{2, 2}));
}

// Both requests after the reply must carry 7: the header must not be left
// in network order between requests.
TEST_F(LuxClientTest, Opaque8OfAReplyIsCarriedIntoTheNextRequests)
{
    responder->push_fault({.opaque8 = 7});
    ASSERT_EQ(lux_send(client.get(), kOpcode, {}), 0);
    ASSERT_EQ(lux_recv(client.get(), kOpcode), 0);
    // Two requests go out with no reception between them, so the third starts from the header
    // exactly as the second left it.
    ASSERT_EQ(lux_send(client.get(), kOpcode, {}), 0);
    ASSERT_EQ(lux_send(client.get(), kOpcode, {}), 0);
    ASSERT_TRUE(responder->wait_received(3));
    const auto requests = responder->received();
    EXPECT_EQ(requests[0].hdr.opaque8, 0u);
    EXPECT_EQ(requests[1].hdr.opaque8, 7u);
    EXPECT_EQ(requests[2].hdr.opaque8, 7u);
    EXPECT_TRUE(requests[2].valid);
}

// The stray datagram has the right opcode and differs by its sender. Dropping it uses up the call,
// which returns -1 and does not go on waiting; the next call gets the reply to the second request,
// told by its payload {2}.
TEST_F(LuxClientTest, StrangerIsDroppedAndTheRealReplyStillArrives)
{
    responder->push_fault({.opaque8 = 5, .from_other = true});
    ASSERT_EQ(lux_send(client.get(), kOpcode, {1}), 0);
    ASSERT_EQ(lux_send(client.get(), kOpcode, {2}), 0);
    ASSERT_TRUE(responder->wait_received(2));
    std::vector<uint8_t> got;
    EXPECT_EQ(lux_recv(client.get(), kOpcode, &got), -1);
    EXPECT_EQ(lux_recv(client.get(), kOpcode, &got), 1);
    EXPECT_EQ(got, std::vector<uint8_t>{2});
    EXPECT_EQ(lux_peer_text(client.get()), "127.0.0.1:20002");
    EXPECT_EQ(client->status, 0);
}

TEST_F(LuxClientTest, SinkFailures)
{
    const uint8_t reply[] = {1, 2, 3, 4};
    // The expected checksum covers the four payload bytes alone, without the header. The message
    // then pairs it with the same value with its lowest bit flipped, as the lying sink reports it.
    const uint32_t reply_crc = static_cast<uint32_t>(crc32(0L, reply, sizeof(reply)));
    char mismatch[80];
    snprintf(mismatch, sizeof(mismatch), "Error: Checksum mismatched (%.8X != %.8X)", reply_crc,
             reply_crc ^ 1);
    // Each row breaks one step. A capacity of 3 cannot take the 4-byte reply, while 16 can. closes
    // is 0 only where the open failed: a sink that was opened is closed once, also after a failed
    // write.
    struct Case {
        const char *name;
        int open_result, close_result;
        size_t capacity;
        std::vector<std::string> messages;
        int closes;
        int checksum_result = 0;
        bool checksum_lies = false;
    } cases[] = {
        {"open fails", -1, 0, 16, {"Error: client_sink_open"}, 0},
        {"write fails",
         0,
         0,
         3,
         {"Error: Sink buffer size is too small", "Error: client_sink_write"},
         1},
        {"close fails", 0, -1, 16, {"Error: client_sink_close"}, 1},
        {"checksum step fails", 0, 0, 16, {"Error: client_sink_calc_checksum"}, 1, -1},
        {"sink holds other bytes", 0, 0, 16, {mismatch}, 1, 0, true},
    };
    // The rows share one client, so each also shows that the failure before it left the client
    // able to send and receive.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog->clear();
        ASSERT_EQ(lux_send(client.get(), kOpcode, {1, 2, 3, 4}), 0);
        RecordingSink snk(c.capacity);
        snk.open_result = c.open_result;
        snk.close_result = c.close_result;
        snk.checksum_result = c.checksum_result;
        snk.checksum_lies = c.checksum_lies;
        EXPECT_EQ(lux_client_recv_reply(client.get(), kOpcode, &snk.buf.base), -1);
        EXPECT_EQ(snk.closes, c.closes);
        EXPECT_TRUE(syslog->wait_count(c.messages.size()));
        // The order matters for the failed write: the sink's own message comes first, then the
        // client's.
        EXPECT_EQ(syslog->texts(), c.messages);
    }
}

// It does nothing, but it has to be there: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the wait.
void on_alarm(int) {}

// Stops the process `after_ms` from now and continues it `for_ms` later,
// from a child: a stop and continue runs no handler in the stopped process.
pid_t stop_and_continue(int after_ms, int for_ms)
{
    // Taken before fork(), since in the child getpid() would name the child itself.
    const pid_t target = getpid();
    const pid_t child = fork();
    if (child == 0) {
        usleep(static_cast<useconds_t>(after_ms) * 1000);
        kill(target, SIGSTOP);
        usleep(static_cast<useconds_t>(for_ms) * 1000);
        kill(target, SIGCONT);
        // _exit() leaves without running the exit handlers or flushing the output buffers copied
        // from the parent.
        _exit(0);
    }
    // -1 if the fork failed. Otherwise the caller has to reap the child.
    return child;
}

// A signal whose handler runs fails the wait, as an interrupted select
// does; a stop and continue (a shell's Ctrl-Z and fg, a debugger) is no
// failure, and the reply that comes after it is received.
TEST_F(LuxClientTest, InterruptionsOfTheWait)
{
    // result is what the reception returns: 1 for the one-byte reply that arrives after the stop,
    // -1 when the handler has run.
    struct Case {
        const char *name;
        bool stop;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"stop and continue", true, 1, {}},
        {"handler runs", false, -1, {"Error(Interrupted system call): select"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog->clear();
        client->timeout = 5;
        struct sigaction sa = {}, old;
        sa.sa_handler = on_alarm; // no SA_RESTART
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
        pid_t stopper = -1;
        if (c.stop) {
            // The reply leaves after the process has been stopped and continued.
            responder->set_handler([](const LuxRequest &r) {
                // Longer than the 100 + 300 = 400 ms after which the process runs again, so the
                // wait is still going on when the stop hits it.
                usleep(600 * 1000);
                return LuxResponder::echo(r);
            });
            ASSERT_EQ(lux_send(client.get(), kOpcode, {7}), 0);
            stopper = stop_and_continue(100, 300);
            ASSERT_GE(stopper, 0);
        } else {
            // Nothing sent: the wait lasts until the alarm.
            itimerval timer = {{0, 0}, {0, 100000}};
            ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        }
        EXPECT_EQ(lux_recv(client.get(), kOpcode), c.result);
        sigaction(SIGALRM, &old, nullptr);
        // Reaps the child, which has finished its work once it has continued this process.
        if (stopper > 0)
            waitpid(stopper, nullptr, 0);
        EXPECT_TRUE(syslog->wait_count(c.lines.size()));
        EXPECT_EQ(syslog->texts(), c.lines);
        // An interrupted wait is not a time-out, which would have left 1 here.
        EXPECT_EQ(client->status, 0);
        responder->set_handler(LuxResponder::echo);
    }
}

// select() cannot watch descriptors from 1024 up; the client must.
TEST_F(LuxClientTest, WorksOnADescriptorAbove1024)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2048) {
        // The soft limit can be raised only as far as the hard one. If that is too low for 1500,
        // dup2() fails and the test is skipped.
        lim.rlim_cur = lim.rlim_max < 2048 ? lim.rlim_max : 2048;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    const int high = dup2(client->sock, 1500);
    if (high < 0)
        GTEST_SKIP() << "cannot open descriptor 1500";
    // Both numbers refer to the same socket, so closing the old one loses nothing. The client then
    // owns 1500 and uses it for everything that follows.
    close(client->sock);
    client->sock = high;
    ASSERT_EQ(lux_send(client.get(), kOpcode, {9}), 0);
    EXPECT_EQ(lux_recv(client.get(), kOpcode), 1);
    // The time-out must work on a high descriptor as well, not just the arrival of a reply.
    client->timeout = 1;
    responder->set_silent(true);
    ASSERT_EQ(lux_send(client.get(), kOpcode, {9}), 0);
    EXPECT_EQ(lux_recv(client.get(), kOpcode), -1);
    EXPECT_EQ(client->status, 1);
}

} // namespace
