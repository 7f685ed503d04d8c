// SPDX-License-Identifier: MIT
// What yak_client_last_error() tells of a failed operation, against the
// reference peer armed with faults: the kind, the step, errno, the peer's
// code and the first error line, the same whether a log handler takes the
// lines or not, with the trace on or off, blocking or by steps.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "yak_fixture.h"
#include "yakv2/log.h"

namespace
{

using yak_peer::Fault;
using yak_peer::FaultKind;
using yak_test::Bytes;

struct Expected {
    int kind;
    int detail;
    int peer_code;
    int sys_errno;
    std::string text_start;
};

::testing::AssertionResult is(const Yakv2Error *e, const Expected &want)
{
    const std::string text = e->text;
    if (e->kind == want.kind && e->detail == want.detail && e->peer_code == want.peer_code &&
        e->sys_errno == want.sys_errno &&
        text.compare(0, want.text_start.size(), want.text_start) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "kind " << e->kind << " detail " << e->detail << " peer_code " << e->peer_code
           << " errno " << e->sys_errno << " text \"" << text << "\"; wanted kind " << want.kind
           << " detail " << want.detail << " peer_code " << want.peer_code << " errno "
           << want.sys_errno << " text from \"" << want.text_start << "\"";
}

// How the lines are taken while a case runs.
enum class Lines {
    no_handler,    // the library writes them itself, trace on
    handler_takes, // a handler takes every line, trace off
    handler_passes // a handler sees each line and lets it go on
};

int take_all(void *, int, const char *, int, const char *)
{
    return 1;
}

int pass_on(void *, int, const char *, int, const char *)
{
    return 0;
}

class LinesSetting
{
  public:
    explicit LinesSetting(Lines lines)
    {
        yakv2_set_trace(lines != Lines::handler_takes);
        if (lines == Lines::handler_takes)
            yakv2_set_log_handler(take_all, nullptr);
        if (lines == Lines::handler_passes)
            yakv2_set_log_handler(pass_on, nullptr);
    }
    ~LinesSetting()
    {
        yakv2_set_log_handler(nullptr, nullptr);
        yakv2_set_trace(1);
    }
    LinesSetting(const LinesSetting &) = delete;
    LinesSetting &operator=(const LinesSetting &) = delete;
};

// A small request's source and sink in memory.
struct MemoryEnds {
    Bytes payload = Bytes(300, 0x5a);
    Bytes reply = Bytes(4096);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    MemoryEnds()
    {
        client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
        client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    }
};

class LastError : public yak_test::YakTest
{
  protected:
    // One small request with `fault` armed, blocking or by steps; its result.
    int faulty_request(const Fault &fault, bool steps)
    {
        peer_->set_fault(fault);
        MemoryEnds ends;
        if (!steps)
            return yak_client_request(client_, 16, &ends.src.base, &ends.snk.base);
        return yak_test::finish_by_steps(
            client_, yak_client_request_start(client_, 16, &ends.src.base, &ends.snk.base));
    }

    void reconnect()
    {
        yak_client_disconnect(client_);
        ASSERT_EQ(connect(), 0);
    }
};

TEST_F(LastError, EachFaultOfThePeerTellsItsKindWhateverTakesTheLines)
{
    peer_->set_handler(yak_peer::reply_of_size(100));
    ASSERT_EQ(yak_client_set_timeout(client_, 1), 0);
    struct Case {
        const char *name;
        Fault fault;
        Expected want;
    };
    const Case cases[] = {
        {"management error code",
         {FaultKind::management_error, 16, 0, 0x21},
         {YAKV2_ERR_PEER, YAKV2_ERR_MANAGEMENT, 0x21, 0,
          "Error: Received YAK packet with management error code 21"}},
        {"business error code",
         {FaultKind::business_error, 16, 0, 0x10},
         {YAKV2_ERR_PEER, YAKV2_ERR_BUSINESS, 0x10, 0,
          "Error: Received YAK packet with business error code 10"}},
        {"packet checksum",
         {FaultKind::bad_checksum, 16, 0, 0},
         {YAKV2_ERR_CHECKSUM, 0, -1, 0, "Error: Received YAK packet with wrong payload"}},
        {"reply checksum",
         {FaultKind::reply_checksum, 16, 0, 0},
         {YAKV2_ERR_CHECKSUM, 0, -1, 0, "Error: Checksum mismatched ("}},
        {"transaction ID",
         {FaultKind::wrong_tid, 16, 0, 0},
         {YAKV2_ERR_PROTOCOL, 0, -1, 0, "Error: Transaction ID mismatched"}},
        {"unknown flags",
         {FaultKind::flags, 16, 0, 9},
         {YAKV2_ERR_PROTOCOL, 0, -1, 0,
          "Error: Recevied YAK packet with unrecognized business flags 09"}},
        {"closed mid-packet",
         {FaultKind::close_mid_packet, 16, 0, 0},
         {YAKV2_ERR_TRANSPORT, 0, -1, 0, "Error: Peer closed the connection"}},
        {"silent past the time-out",
         {FaultKind::stall, 16, 0, 3000},
         {YAKV2_ERR_TIMEOUT, YAKV2_ERR_WAIT, -1, 0,
          "Error: Receiving YAK packet exceeded timeout"}},
    };
    for (const Lines lines : {Lines::no_handler, Lines::handler_takes, Lines::handler_passes}) {
        for (const Case &c : cases) {
            for (const bool steps : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (steps ? ", by steps" : ", blocking") +
                             ", lines " + std::to_string(static_cast<int>(lines)));
                ASSERT_NO_FATAL_FAILURE(reconnect());
                const LinesSetting setting(lines);
                EXPECT_EQ(faulty_request(c.fault, steps), -1);
                EXPECT_TRUE(is(yak_client_last_error(client_), c.want));
            }
        }
    }
}

TEST_F(LastError, AnErrorLineOnAPathThatGoesOnIsNotTheCause)
{
    // A peer that acknowledges the last chunk with PUSH makes the request
    // log an error line and go on; the reply's checksum then fails it.
    peer_->set_handler(yak_peer::reply_of_size(100));
    peer_->set_ack_last_with_push(true);
    ASSERT_EQ(connect(), 0);
    EXPECT_GE(faulty_request({FaultKind::none, -1, 0, 0}, false), 0);
    EXPECT_TRUE(is(yak_client_last_error(client_), {YAKV2_ERR_NONE, 0, -1, 0, ""}));
    EXPECT_STREQ(yak_client_last_error(client_)->text, "");
    EXPECT_EQ(faulty_request({FaultKind::reply_checksum, 16, 1, 0}, false), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_CHECKSUM, 0, -1, 0, "Error: Checksum mismatched ("}));
}

TEST_F(LastError, ARefusalDoesNotHideTheFailureOfTheOperationThatRuns)
{
    peer_->set_handler(yak_peer::reply_of_size(100));
    ASSERT_EQ(connect(), 0);
    peer_->set_fault({FaultKind::business_error, 16, 0, 0x33});
    MemoryEnds ends;
    int rc = yak_client_request_start(client_, 16, &ends.src.base, &ends.snk.base);
    ASSERT_EQ(rc, YAKV2_PENDING);
    // Refused at once, without touching the request under way.
    EXPECT_EQ(yak_client_request(client_, 16, &ends.src.base, &ends.snk.base), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_USAGE, 0, -1, 0,
                    "Error: yak_client_request: another operation is in progress"}));
    EXPECT_EQ(yak_test::finish_by_steps(client_, rc), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_PEER, YAKV2_ERR_BUSINESS, 0x33, 0,
                    "Error: Received YAK packet with business error code 33"}));
    // Calls refused for their arguments log nothing and say so.
    EXPECT_EQ(yak_client_set_timeout(client_, -1), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_), {YAKV2_ERR_USAGE, 0, -1, 0, ""}));
    EXPECT_EQ(yak_client_step(client_, 0), -1);
    EXPECT_TRUE(
        is(yak_client_last_error(client_),
           {YAKV2_ERR_USAGE, 0, -1, 0, "Error: yak_client_step: no operation in progress"}));
    EXPECT_EQ(yak_client_last_error(nullptr)->kind, YAKV2_ERR_USAGE);
}

TEST_F(LastError, ConnectFailuresTellTheStepAndErrno)
{
    // The association answered with another version, then nobody at all.
    peer_->set_fault({FaultKind::assoc_version, -1, 0, 0x0305});
    EXPECT_EQ(connect(), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_PROTOCOL, 0, -1, 0, "Error: Version mismatched"}));
    yak_client_disconnect(client_);

    peer_->stop();
    EXPECT_EQ(connect(), -1);
    if (yakv2_test::refusal_errno_untranslated()) {
        printf("skipped: the refusal's errno and text (qemu-mipsel does not translate SO_ERROR)\n");
        const Yakv2Error *e = yak_client_last_error(client_);
        EXPECT_EQ(e->kind, YAKV2_ERR_CONNECT);
        EXPECT_EQ(e->detail, YAKV2_ERR_AT_TCP);
        EXPECT_EQ(e->peer_code, -1);
    } else {
        EXPECT_TRUE(
            is(yak_client_last_error(client_), {YAKV2_ERR_CONNECT, YAKV2_ERR_AT_TCP, -1,
                                                ECONNREFUSED, "Error(Connection refused): usock"}));
    }
}

TEST_F(LastError, TheOperationsDeadlineIsATimeOutOfItsOwn)
{
    peer_->set_handler(yak_peer::reply_of_size(100));
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(yak_client_set_deadline(client_, 200), 0);
    EXPECT_EQ(faulty_request({FaultKind::stall, 16, 0, 3000}, false), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_TIMEOUT, YAKV2_ERR_DEADLINE, -1, 0,
                    "Error: yak_client_request exceeded its deadline of 200 ms"}));
}

TEST_F(LastError, AnOperationAbandonedFromOutsideSaysSo)
{
    peer_->set_handler(yak_peer::reply_of_size(100));
    ASSERT_EQ(connect(), 0);
    // From outside, while it waits.
    MemoryEnds ends;
    peer_->set_fault({FaultKind::stall, 16, 0, 2000});
    ASSERT_EQ(yak_client_request_start(client_, 16, &ends.src.base, &ends.snk.base), YAKV2_PENDING);
    EXPECT_EQ(yak_client_disconnect(client_), 0);
    EXPECT_TRUE(is(yak_client_last_error(client_), {YAKV2_ERR_ABANDONED, 0, -1, 0, ""}));
}

TEST_F(LastError, AnOperationAHandlerEndsOnALineThatIsNoFailureIsAbandoned)
{
    if (!yakv2_trace())
        GTEST_SKIP() << "the handler ends the client on an info line, which needs the trace";
    peer_->set_handler(yak_peer::reply_of_size(100));
    ASSERT_EQ(connect(), 0);
    MemoryEnds ends;
    struct Ender {
        YakClient *c;
        static int on_line(void *ctx, int level, const char *, int, const char *)
        {
            if (level == LOG_INFO)
                yak_client_disconnect(static_cast<Ender *>(ctx)->c);
            return 1;
        }
    } ender{client_};
    yakv2_set_log_handler(Ender::on_line, &ender);
    const int rc = yak_client_request(client_, 16, &ends.src.base, &ends.snk.base);
    yakv2_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(is(yak_client_last_error(client_), {YAKV2_ERR_ABANDONED, 0, -1, 0, ""}));
}

TEST_F(LastError, EndpointFailuresNameTheEndAndErrno)
{
    peer_->set_handler(yak_peer::reply_of_size(100));
    ASSERT_EQ(connect(), 0);
    char dir[] = "/tmp/yak_error_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/missing";
    const std::string nowhere = std::string(dir) + "/no/reply";
    const std::string request = std::string(dir) + "/request";
    const int fd = open(request.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);

    ClientSourceFile file_src;
    ClientSinkFile file_snk;
    ClientSource dummy_src;
    ClientSink dummy_snk;
    client_source_dummy_init(&dummy_src);
    client_sink_dummy_init(&dummy_snk);
    client_source_file_init(&file_src, missing.c_str());
    EXPECT_EQ(yak_client_request(client_, 16, &file_src.base, &dummy_snk), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_SOURCE, 0, -1, ENOENT, "Error(No such file or directory): open"}));

    client_source_file_init(&file_src, request.c_str());
    client_sink_file_init(&file_snk, nowhere.c_str());
    EXPECT_EQ(yak_client_request(client_, 16, &file_src.base, &file_snk.base), -1);
    EXPECT_TRUE(is(yak_client_last_error(client_),
                   {YAKV2_ERR_SINK, 0, -1, ENOENT, "Error(No such file or directory): open"}));

    // A caller's own sink that fails without a line of its own.
    ClientSink refusing;
    client_sink_dummy_init(&refusing);
    refusing.write = [](ClientSink *, const void *, int, int) { return -1; };
    EXPECT_EQ(yak_client_request(client_, 16, &dummy_src, &refusing), -1);
    EXPECT_TRUE(
        is(yak_client_last_error(client_), {YAKV2_ERR_SINK, 0, -1, 0, "Error: client_sink_write"}));
    unlink(request.c_str());
    rmdir(dir);
}

} // namespace
