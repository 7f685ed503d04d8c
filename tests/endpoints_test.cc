// SPDX-License-Identifier: MIT
// Buffer, dummy and file endpoints, each row with the exact message it logs
// (read back from the sandbox's /dev/log).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fd_io.h"
#include "yakv2/client-io.h"
#include "yakv2/log.h"

using yakv2_test::read_file;

namespace
{

// Preset into a checksum variable to show whether a call stored anything. Zero would not do,
// because the CRC-32 of no bytes is 0.
constexpr uint32_t kUntouched = 0xdeadbeef;
constexpr uint32_t kCrcOf123456789 = 0xcbf43926; // the CRC-32 check value

// One endpoint call with its expected result. The call is held as a function so that run() can
// empty the captured log first and then tell exactly which messages this call produced.
struct Row {
    const char *name;
    std::function<int()> call;
    int rc;
    std::vector<std::string> messages; // plain syslog texts, in order
};

// Gives each test a syslog capture and a fresh temporary directory. Tests build tables of Row and
// pass them to run(), which compares both the return code and the logged texts.
class Endpoints : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox/sandbox.sh";
        syslog_ = std::make_unique<yakv2_test::SyslogListener>();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/yakv2-endpoints.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // dir_ is still empty when SetUp skipped the test or mkdtemp failed, and then there is
        // nothing to remove.
        if (!dir_.empty())
            (void)!system(("rm -rf " + dir_).c_str());
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // Replaces whatever the file held. The assertions return from this helper alone, so a failure
    // is recorded while the calling test carries on.
    void write_file(const std::string &p, const std::string &bytes)
    {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // Runs the rows in order, so a row may depend on the state left by an earlier one, such as an
    // open descriptor. A lost fence ends the remaining rows of this call but not the calling test.
    void run(const std::vector<Row> &rows)
    {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            syslog_->clear();
            int rc;
            {
                yakv2_test::QuietStderr quiet;
                rc = r.call();
            }
            EXPECT_EQ(rc, r.rc);
            // The fence is logged after the call, so once it has arrived the call's own messages
            // have arrived too. A row that expects no messages thereby proves silence without a
            // timed wait: the capture holds just the fence, and removing it leaves an empty list.
            syslog(LOG_INFO, "-- fence --");
            ASSERT_TRUE(syslog_->wait_for("-- fence --"));
            std::vector<std::string> got = syslog_->texts();
            got.pop_back();
            EXPECT_EQ(got, r.messages);
        }
    }

    std::unique_ptr<yakv2_test::SyslogListener> syslog_;
    std::string dir_;
};

// Reference value taken straight from zlib, starting from 0, to compare with what an endpoint
// reports.
uint32_t crc_of(const std::string &s)
{
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

} // namespace

// The dummy source behaves as a payload of size 0: reading 0 bytes at 0 succeeds, while a length
// or an offset of 1 fails without a message. The dummy sink accepts 3 bytes at offset 5 and keeps
// nothing.
TEST_F(Endpoints, DummyEndpointsActAsEmptyPayloadAndDropReplies)
{
    ClientSource src;
    ClientSink snk;
    client_source_dummy_init(&src);
    client_sink_dummy_init(&snk);
    char buf[4] = {'x', 'x', 'x', 'x'};
    uint32_t crc = kUntouched;
    run({
        {"source size", [&] { return client_source_getsize(&src); }, 0, {}},
        {"source open", [&] { return client_source_open(&src); }, 0, {}},
        {"read 0 at 0", [&] { return client_source_read(&src, buf, 0, 0); }, 0, {}},
        {"read 1 at 0", [&] { return client_source_read(&src, buf, 0, 1); }, -1, {}},
        {"read 0 at 1", [&] { return client_source_read(&src, buf, 1, 0); }, -1, {}},
        {"source checksum", [&] { return client_source_calc_checksum(&src, &crc); }, 0, {}},
        {"source close", [&] { return client_source_close(&src); }, 0, {}},
        {"sink write", [&] { return client_sink_write(&snk, "abc", 5, 3); }, 0, {}},
        {"sink checksum", [&] { return client_sink_calc_checksum(&snk, &crc, 3); }, 0, {}},
    });
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    // Both checksum calls returned 0 without storing a value, so a caller has to give the variable
    // a meaningful value beforehand.
    EXPECT_EQ(crc, kUntouched);
}

// Checks the bounds of buffer endpoints: offset plus length may reach the size but not pass it,
// and a refused call copies nothing at all.
TEST_F(Endpoints, BufferEndpointRows)
{
    static const char ten[] = "0123456789";
    ClientSourceBuffer empty, src;
    // A null buffer of size 0 is a special case: reading 5 bytes at offset 3 reports success
    // although nothing is copied, and its checksum call leaves the variable as it was.
    client_source_buffer_init(&empty, nullptr, 0);
    client_source_buffer_init(&src, ten, 10);
    char dst[8];
    memset(dst, 'x', sizeof(dst));
    uint32_t crc = kUntouched;

    unsigned char store[8];
    memset(store, '.', sizeof(store));
    ClientSinkBuffer snk, none;
    client_sink_buffer_init(&snk, store, 8);
    client_sink_buffer_init(&none, nullptr, 0);
    const char *too_small_src = "Error: Source buffer size is too small";
    const char *too_small_snk = "Error: Sink buffer size is too small";

    run({
        {"empty source size", [&] { return client_source_getsize(&empty.base); }, 0, {}},
        {"empty source reads anything",
         [&] { return client_source_read(&empty.base, dst, 3, 5); },
         0,
         {}},
        {"empty source checksum",
         [&] { return client_source_calc_checksum(&empty.base, &crc); },
         0,
         {}},
        {"read 4 at 6", [&] { return client_source_read(&src.base, dst, 6, 4); }, 0, {}},
    });
    // 6 + 4 = 10 is exactly the source size, so the read is allowed. Four bytes arrive and the
    // rest of dst keeps its filler.
    EXPECT_EQ(std::string(dst, 8), "6789xxxx");
    EXPECT_EQ(crc, kUntouched);
    // Filled again so that the check after the next rows can show that the refused reads left dst
    // alone. The first of them asks for 6 + 5 = 11 bytes out of 10.
    memset(dst, 'x', sizeof(dst));
    run({
        {"read 5 at 6",
         [&] { return client_source_read(&src.base, dst, 6, 5); },
         -1,
         {too_small_src}},
        {"negative offset",
         [&] { return client_source_read(&src.base, dst, -1, 2); },
         -1,
         {too_small_src}},
        {"negative length",
         [&] { return client_source_read(&src.base, dst, 2, -1); },
         -1,
         {too_small_src}},
        {"write 1 at 8",
         [&] { return client_sink_write(&snk.base, "A", 8, 1); },
         -1,
         {too_small_snk}},
        {"write 4 at 6, half fits",
         [&] { return client_sink_write(&snk.base, "ABCD", 6, 4); },
         -1,
         {too_small_snk}},
        {"capacity 0, write 0", [&] { return client_sink_write(&none.base, "", 0, 0); }, 0, {}},
        {"capacity 0, write 1",
         [&] { return client_sink_write(&none.base, "A", 0, 1); },
         -1,
         {too_small_snk}},
        {"checksum above capacity",
         [&] { return client_sink_calc_checksum(&snk.base, &crc, 9); },
         -1,
         {too_small_snk}},
    });
    EXPECT_EQ(std::string(dst, 8), "xxxxxxxx");
    // Writing 4 bytes at 6 into a capacity of 8 has room for two of them, yet neither is stored:
    // the range is checked before copying.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(store), 8), "........");
    // The full capacity in one write is the largest that is accepted.
    run({{"write 8 at 0", [&] { return client_sink_write(&snk.base, "ABCDEFGH", 0, 8); }, 0, {}}});
    EXPECT_EQ(std::string(reinterpret_cast<char *>(store), 8), "ABCDEFGH");
}

TEST_F(Endpoints, BufferChecksumsAreTheStandardCrc32)
{
    static const char digits[] = "123456789";
    // Larger than the 9 bytes copied in, and the rest is never set. The sink's checksum must
    // therefore cover the length it is given, not the capacity.
    unsigned char store[16];
    memcpy(store, digits, 9);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    // The array also holds a terminating NUL; the length 9 keeps it out of the checksum.
    client_source_buffer_init(&src, digits, 9);
    client_sink_buffer_init(&snk, store, sizeof(store));
    uint32_t from_src = 0, from_snk = 0, of_nothing = kUntouched;
    ASSERT_EQ(client_source_calc_checksum(&src.base, &from_src), 0);
    ASSERT_EQ(client_sink_calc_checksum(&snk.base, &from_snk, 9), 0);
    ASSERT_EQ(client_sink_calc_checksum(&snk.base, &of_nothing, 0), 0);
    EXPECT_EQ(from_src, kCrcOf123456789);
    EXPECT_EQ(from_snk, kCrcOf123456789);
    // A buffer sink asked about 0 bytes does store a result, 0, in contrast to the dummy sink,
    // which stores none.
    EXPECT_EQ(of_nothing, 0u);
}

// Walks file sources through missing, unsuitable, unopened, open and closed states. The rows share
// the records, so their order matters: f_ten is sized by its path, then opened, read, checksummed
// and closed.
TEST_F(Endpoints, FileSourceRows)
{
    const std::string missing = path("missing"), ten = path("ten"), empty = path("empty");
    write_file(ten, "0123456789");
    write_file(empty, "");
    ClientSourceFile f_missing, f_dir, f_dev, f_ten, f_empty, f_unopened;
    client_source_file_init(&f_missing, missing.c_str());
    client_source_file_init(&f_dir, dir_.c_str());
    client_source_file_init(&f_dev, "/dev/null");
    client_source_file_init(&f_ten, ten.c_str());
    client_source_file_init(&f_empty, empty.c_str());
    // A second record for the same path that is never opened, so its descriptor stays -1 and read
    // and close fail with a bad descriptor whatever is done to f_ten.
    client_source_file_init(&f_unopened, ten.c_str());
    // Initialising records the path but opens nothing; -1 marks a source that is not open.
    EXPECT_EQ(f_ten.fd, -1);
    char buf[16] = {};
    uint32_t crc = kUntouched;
    const char *not_regular = "Error: Only regular file is supported";
    const char *smaller = "Error: File size is smaller than expected";

    run({
        {"open missing",
         [&] { return client_source_open(&f_missing.base); },
         -1,
         {"Error(No such file or directory): open"}},
        {"size of missing",
         [&] { return client_source_getsize(&f_missing.base); },
         -1,
         {"Error(No such file or directory): stat"}},
        {"size of directory",
         [&] { return client_source_getsize(&f_dir.base); },
         -1,
         {not_regular}},
        {"size of device", [&] { return client_source_getsize(&f_dev.base); }, -1, {not_regular}},
        {"size before open", [&] { return client_source_getsize(&f_ten.base); }, 10, {}},
        {"read unopened",
         [&] { return client_source_read(&f_unopened.base, buf, 0, 1); },
         -1,
         {"Error(Bad file descriptor): lseek"}},
        {"close unopened",
         [&] { return client_source_close(&f_unopened.base); },
         -1,
         {"Error(Bad file descriptor): close"}},
        {"open", [&] { return client_source_open(&f_ten.base); }, 0, {}},
        {"read 4 at 6", [&] { return client_source_read(&f_ten.base, buf, 6, 4); }, 0, {}},
        {"read 5 at 6", [&] { return client_source_read(&f_ten.base, buf, 6, 5); }, -1, {smaller}},
        {"negative offset",
         [&] { return client_source_read(&f_ten.base, buf, -1, 1); },
         -1,
         {"Error(Invalid argument): lseek"}},
        {"negative length",
         [&] { return client_source_read(&f_ten.base, buf, 0, -1); },
         -1,
         {"Error: Invalid length -1"}},
        {"checksum after a read",
         [&] { return client_source_calc_checksum(&f_ten.base, &crc); },
         0,
         {}},
        {"close", [&] { return client_source_close(&f_ten.base); }, 0, {}},
        {"open directory", [&] { return client_source_open(&f_dir.base); }, -1, {not_regular}},
        {"open device", [&] { return client_source_open(&f_dev.base); }, -1, {not_regular}},
    });
    // A refused open leaves the record marked as not open, also for the directory and the device,
    // which exist but are not regular files.
    EXPECT_EQ(f_missing.fd, -1);
    EXPECT_EQ(f_dir.fd, -1);
    EXPECT_EQ(f_dev.fd, -1);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The checksum row came after reads at offset 6, so the result shows that it covers the file
    // from its start and not from the current position.
    EXPECT_EQ(crc, crc_of("0123456789"));

    // Reset so that the 0 expected for an empty file can only come from the checksum call.
    crc = kUntouched;
    run({
        {"empty open", [&] { return client_source_open(&f_empty.base); }, 0, {}},
        {"empty size", [&] { return client_source_getsize(&f_empty.base); }, 0, {}},
        {"empty read 0", [&] { return client_source_read(&f_empty.base, buf, 0, 0); }, 0, {}},
        {"empty checksum", [&] { return client_source_calc_checksum(&f_empty.base, &crc); }, 0, {}},
        {"empty close", [&] { return client_source_close(&f_empty.base); }, 0, {}},
    });
    EXPECT_EQ(crc, 0u);
}

// Once open, a source is the file it opened: a file renamed over the path
// (the usual atomic update) changes neither its size nor its bytes, and
// bytes appended after the size was taken are neither sent nor checksummed.
TEST_F(Endpoints, FileSourceSizeAndChecksumAreThoseOfTheOpenFile)
{
    const std::string old_bytes = "0123456789";
    // One change made to the path while the source is open. before_getsize says whether it happens
    // before or after the size is asked for.
    struct Case {
        const char *name;
        void (*change)(const std::string &path, const std::string &other);
        bool before_getsize;
    };
    const Case cases[] = {
        {"renamed over by a longer file",
         [](const std::string &p, const std::string &o) {
             // The temporary stream is destroyed at the end of this statement, which flushes and
             // closes the file, so the bytes are in place before the rename.
             std::ofstream(o) << "abcdefghijklmnopqrst";
             ASSERT_EQ(rename(o.c_str(), p.c_str()), 0);
         },
         true},
        {"renamed over by a shorter file",
         [](const std::string &p, const std::string &o) {
             std::ofstream(o) << "abcd";
             ASSERT_EQ(rename(o.c_str(), p.c_str()), 0);
         },
         true},
        {"grows after its size was taken",
         [](const std::string &p, const std::string &) {
             // Appending keeps the same inode, so the open descriptor does see 15 bytes. The
             // source has to hold to the 10 it reported earlier.
             std::ofstream(p, std::ios::app) << "ABCDE";
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("source"), other = path("source.new");
        // Puts the ten original bytes back under the path, which the previous case may have left
        // holding another file.
        write_file(p, old_bytes);
        ClientSourceFile src;
        client_source_file_init(&src, p.c_str());
        ASSERT_EQ(client_source_open(&src.base), 0);
        if (c.before_getsize)
            c.change(p, other);
        // The file now at the path has 20 or 4 bytes in the rename cases. A result of 10 shows
        // that an open source is measured through its descriptor.
        EXPECT_EQ(client_source_getsize(&src.base), 10);
        if (!c.before_getsize)
            c.change(p, other);
        uint32_t crc = kUntouched;
        EXPECT_EQ(client_source_calc_checksum(&src.base, &crc), 0);
        EXPECT_EQ(crc, crc_of(old_bytes));
        char buf[10] = {};
        // Reads from offset 0 after the checksum has gone through the file, so the read must set
        // its own position.
        EXPECT_EQ(client_source_read(&src.base, buf, 0, 10), 0);
        EXPECT_EQ(std::string(buf, 10), old_bytes);
        EXPECT_EQ(client_source_close(&src.base), 0);
    }
}

namespace
{

// True while thread `tid` sleeps in open(): a FIFO or device holding it.
bool waits_in_open(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string stat = read_file(task + "/stat");
    // The second field of stat is the thread's name in parentheses, which may itself contain
    // spaces or a closing parenthesis. Searching from the end finds the real one; the state letter
    // stands two characters after it, as in "12 (name) S".
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.size() <= paren + 2 || stat[paren + 2] != 'S')
        return false;
    // The syscall file starts with the number of the call the thread sleeps in, and glibc's open()
    // enters the kernel as openat. A thread asleep on something else, such as a lock, is therefore
    // not mistaken for one held in open.
    return atol(read_file(task + "/syscall").c_str()) == SYS_openat;
}

} // namespace

// Opening an endpoint never waits: a FIFO without a writer (source) or
// without a reader (sink) is refused at once.
TEST_F(Endpoints, FileEndpointsNeverWaitInOpen)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ClientSourceFile src_fifo;
    ClientSinkFile snk_fifo;
    client_source_file_init(&src_fifo, fifo.c_str());
    client_sink_file_init(&snk_fifo, fifo.c_str());
    // fd points into the endpoint's record, so the test can see the descriptor after the open has
    // finished.
    struct Case {
        const char *name;
        std::function<int()> open;
        int flags_to_unblock; // the other end, which releases a waiting open
        std::string message;
        const int *fd;
    };
    // The messages differ because a nonblocking open of a FIFO for reading succeeds even without a
    // writer, which leaves the refusal to the regular-file rule. For writing without a reader the
    // open itself fails with ENXIO.
    const Case cases[] = {
        {"source on a FIFO without writer", [&] { return client_source_open(&src_fifo.base); },
         O_WRONLY, "Error: Only regular file is supported", &src_fifo.fd},
        {"sink on a FIFO without reader", [&] { return client_sink_open(&snk_fifo.base); },
         O_RDONLY, "Error(No such device or address): open", &snk_fifo.fd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_->clear();
        std::atomic<pid_t> tid{0};
        // -2 stands for an open that has not returned yet; it differs from both the success value
        // 0 and the failure value -1.
        std::atomic<int> rc{-2};
        std::thread opener([&] {
            // Published before the open, because the watching thread needs the id to look this
            // thread up in /proc.
            tid = gettid();
            yakv2_test::QuietStderr quiet;
            rc = c.open();
        });
        while (tid == 0)
            usleep(1000);
        bool waited = false;
        // Ends either when the open has returned or when its thread is seen asleep inside it, so
        // no time limit has to be guessed.
        while (rc == -2 && !(waited = waits_in_open(tid)))
            usleep(1000);
        if (waited) { // release it, so that the fault fails the test instead of hanging it
            // Opening the opposite end of the FIFO lets the blocked open finish. O_NONBLOCK keeps
            // this thread from getting stuck in its turn.
            const int other = open(fifo.c_str(), c.flags_to_unblock | O_NONBLOCK | O_CLOEXEC);
            // Joined before *c.fd is read, because the opener thread writes that field.
            opener.join();
            close(other);
            if (*c.fd >= 0)
                close(*c.fd);
            ADD_FAILURE() << "open waited";
            continue;
        }
        opener.join();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(*c.fd, -1);
        // The same fence as in run(), which is not used here because the call was made on another
        // thread.
        syslog(LOG_INFO, "-- fence --");
        ASSERT_TRUE(syslog_->wait_for("-- fence --"));
        std::vector<std::string> got = syslog_->texts();
        got.pop_back();
        EXPECT_EQ(got, std::vector<std::string>{c.message});
    }
}

TEST_F(Endpoints, FileSourceThatShrinksFailsALaterRead)
{
    const std::string p = path("shrinks");
    write_file(p, "0123456789");
    ClientSourceFile src;
    client_source_file_init(&src, p.c_str());
    char buf[10];
    ASSERT_EQ(client_source_open(&src.base), 0);
    ASSERT_EQ(client_source_getsize(&src.base), 10);
    // Truncating by path changes the file that is already open: 4 bytes remain of the 10 that were
    // reported. The read of 10 must then fail instead of returning a short payload as a success.
    ASSERT_EQ(truncate(p.c_str(), 4), 0);
    run({{"read after shrink",
          [&] { return client_source_read(&src.base, buf, 0, 10); },
          -1,
          {"Error: File size is smaller than expected"}}});
    EXPECT_EQ(client_source_close(&src.base), 0);
}

// Compares the checksum read from a file with the one taken over the same bytes in memory.
TEST_F(Endpoints, FileSourceChecksumMatchesBufferSource)
{
    // 12305 bytes, an odd number, so a file read in blocks of any even size ends with a partial
    // block.
    std::string bytes(3 * 4096 + 17, '\0');
    // Multiplying by 7, an odd number, makes 256 neighbouring positions take 256 different byte
    // values.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7);
    const std::string p = path("blocks");
    write_file(p, bytes);
    ClientSourceFile file;
    ClientSourceBuffer buffer;
    client_source_file_init(&file, p.c_str());
    client_source_buffer_init(&buffer, bytes.data(), static_cast<int>(bytes.size()));
    // The two start out different, so they cannot compare equal if neither call stores a result.
    uint32_t from_file = 0, from_buffer = 1;
    ASSERT_EQ(client_source_open(&file.base), 0);
    // No size was asked for first: the checksum of an open file source does not depend on an
    // earlier getsize.
    ASSERT_EQ(client_source_calc_checksum(&file.base, &from_file), 0);
    ASSERT_EQ(client_source_calc_checksum(&buffer.base, &from_buffer), 0);
    EXPECT_EQ(from_file, from_buffer);
    EXPECT_EQ(client_source_close(&file.base), 0);
}

TEST_F(Endpoints, FileSinkCreatesWithModeLessUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // The sink asks for mode 0644, and the umask removes bits from it: 0644 less 077 is 0600. The
    // last case, with no mask, tells 0644 from a request for 0666, which a mask of 022 would also
    // turn into 0644.
    for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}}) {
        SCOPED_TRACE(c.umask);
        // The number is printed in decimal, giving new-18, new-63 and new-0. Distinct names matter
        // because the mode applies only when open creates the file.
        const std::string p = path(("new-" + std::to_string(c.umask)).c_str());
        ClientSinkFile snk;
        client_sink_file_init(&snk, p.c_str());
        const mode_t old = umask(c.umask);
        const int rc = client_sink_open(&snk.base);
        // The umask belongs to the whole process, so it is restored before an assertion can leave
        // the test.
        umask(old);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(client_sink_close(&snk.base), 0);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_size, 0);
    }
}

// Covers failures of open, seek, write and length checking on file sinks. Here too the rows build
// on each other: /dev/full and the regular file stay open across several rows.
TEST_F(Endpoints, FileSinkRows)
{
    ClientSinkFile to_dir, to_full, unopened, regular;
    const std::string reg = path("regular");
    client_sink_file_init(&regular, reg.c_str());
    client_sink_file_init(&to_dir, dir_.c_str());
    // This device can be opened normally but fails a write with ENOSPC, which gives a write error
    // without filling a disk.
    client_sink_file_init(&to_full, "/dev/full");
    const std::string p = path("unopened");
    client_sink_file_init(&unopened, p.c_str());
    run({
        {"open directory",
         [&] { return client_sink_open(&to_dir.base); },
         -1,
         {"Error(Is a directory): open"}},
        {"write unopened",
         [&] { return client_sink_write(&unopened.base, "a", 0, 1); },
         -1,
         {"Error(Bad file descriptor): lseek"}},
        {"open full device", [&] { return client_sink_open(&to_full.base); }, 0, {}},
        {"write to full device",
         [&] { return client_sink_write(&to_full.base, "abc", 0, 3); },
         -1,
         {"Error(No space left on device): write"}},
        {"close", [&] { return client_sink_close(&to_full.base); }, 0, {}},
        {"open regular", [&] { return client_sink_open(&regular.base); }, 0, {}},
        {"negative offset",
         [&] { return client_sink_write(&regular.base, "abc", -1, 3); },
         -1,
         {"Error(Invalid argument): lseek"}},
        {"negative length",
         [&] { return client_sink_write(&regular.base, "abc", 0, -3); },
         -1,
         {"Error: Invalid length -3"}},
        {"close regular", [&] { return client_sink_close(&regular.base); }, 0, {}},
    });
    EXPECT_EQ(to_dir.fd, -1);
    // Neither initialising the sink nor the failed write created the file; that is left to open.
    EXPECT_NE(access(p.c_str(), F_OK), 0) << "nothing opened, nothing created";
}

// A reply stored over an existing file replaces it: a longer file is cut to
// the reply at the checksum step; a shorter one still fails the size check.
TEST_F(Endpoints, FileSinkChecksumStepAgainstExistingFiles)
{
    // before is the file's old content, where an empty string means that no file exists.
    // checksum_size is the length the reply is supposed to have, and after is what the file must
    // hold in the end.
    struct Case {
        const char *name;
        std::string before;
        std::string reply;
        int checksum_size;
        int rc;
        std::vector<std::string> messages;
        std::string after;
    };
    const std::string reply = "ABCDEFGHIJ";
    const Case cases[] = {
        {"new file", "", reply, 10, 0, {}, reply},
        {"longer file is cut", "abcdefghijklmnopqrst", reply, 10, 0, {}, reply},
        {"same size", "abcdefghij", reply, 10, 0, {}, reply},
        {"empty reply over a file", "abcdef", "", 0, 0, {}, ""},
        {"shorter file still fails", "", "ABCDE", 10, -1, {"Error: File size mismatched"}, "ABCDE"},
        {"negative size", "abc", "", -1, -1, {"Error: File size mismatched"}, "abc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("reply");
        // Removes the previous case's file, so that a case with an empty before really starts
        // without one.
        unlink(p.c_str());
        if (!c.before.empty())
            write_file(p, c.before);
        ClientSinkFile snk;
        client_sink_file_init(&snk, p.c_str());
        uint32_t crc = kUntouched;
        ASSERT_EQ(client_sink_open(&snk.base), 0);
        ASSERT_EQ(client_sink_write(&snk.base, c.reply.data(), 0, static_cast<int>(c.reply.size())),
                  0);
        // With 20 old bytes and a reply of 10, the file now reads ABCDEFGHIJklmnopqrst. Opening
        // and writing do not truncate; the cut to 10 is left to the checksum step.
        if (c.before.size() > c.reply.size()) {
            EXPECT_EQ(read_file(p), c.reply + c.before.substr(c.reply.size()))
                << "writing alone keeps the old tail";
        }
        run({{"checksum",
              [&] { return client_sink_calc_checksum(&snk.base, &crc, c.checksum_size); }, c.rc,
              c.messages}});
        // A failed checksum step stores nothing. It also leaves the file alone: 5 bytes are not
        // extended to the 10 announced, and a size of -1 does not cut the old content.
        EXPECT_EQ(crc, c.rc == 0 ? crc_of(c.after) : kUntouched);
        EXPECT_EQ(client_sink_close(&snk.base), 0);
        EXPECT_EQ(read_file(p), c.after);
    }
}

// Sizes past what the protocol's int can carry, on every target (32-bit
// ones too): a source is refused by the endpoint's own rule, not by the C
// library's "Value too large", and an old reply file is cut to the new reply.
// The files are sparse, so they take no room.
TEST_F(Endpoints, FilesOfThreeGibibytes)
{
    // The 3 is widened to off_t before the shift, since 3 << 30 is 3221225472 and does not fit a
    // 32-bit int.
    constexpr off_t kThreeGiB = off_t{3} << 30;
    const std::string big = path("big"), reply_path = path("reply");
    for (const std::string &p : {big, reply_path}) {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file this way leaves a hole instead of written blocks.
        ASSERT_EQ(ftruncate(fd, kThreeGiB), 0) << strerror(errno);
        close(fd);
    }
    ClientSourceFile src;
    client_source_file_init(&src, big.c_str());
    ClientSinkFile snk;
    client_sink_file_init(&snk, reply_path.c_str());
    const std::string reply = "ABCDEFGHIJ";
    uint32_t crc = kUntouched;
    // The sink is opened and written over the old file, while the source stays closed and is sized
    // through its path.
    ASSERT_EQ(client_sink_open(&snk.base), 0);
    ASSERT_EQ(client_sink_write(&snk.base, reply.data(), 0, static_cast<int>(reply.size())), 0);
    run({
        {"source size",
         [&] { return client_source_getsize(&src.base); },
         -1,
         {"Error: File is larger than 2147483647 bytes"}},
        {"reply over it",
         [&] { return client_sink_calc_checksum(&snk.base, &crc, static_cast<int>(reply.size())); },
         0,
         {}},
    });
    EXPECT_EQ(crc, crc_of(reply));
    EXPECT_EQ(client_sink_close(&snk.base), 0);
    struct stat st;
    ASSERT_EQ(stat(reply_path.c_str(), &st), 0);
    // Fatal on purpose of order: if the file had not been cut, the next line would read three
    // gibibytes into memory.
    ASSERT_EQ(st.st_size, static_cast<off_t>(reply.size())) << "not cut";
    EXPECT_EQ(read_file(reply_path), reply);
}

// A sink on a device that never ends reading back must not read forever.
TEST_F(Endpoints, FileSinkChecksumOnEndlessDeviceStops)
{
    ClientSinkFile snk;
    client_sink_file_init(&snk, "/dev/zero");
    uint32_t crc = kUntouched;
    ASSERT_EQ(client_sink_open(&snk.base), 0);
    ASSERT_EQ(client_sink_write(&snk.base, "abc", 0, 3), 0);
    run({{"checksum",
          [&] { return client_sink_calc_checksum(&snk.base, &crc, 3); },
          -1,
          {"Error: File size mismatched"}}});
    EXPECT_EQ(crc, kUntouched);
    EXPECT_EQ(client_sink_close(&snk.base), 0);
}

namespace
{

// Blocks the calling thread in `op` on a FIFO, interrupts it with SIGUSR1
// (whose handler log_open installed without SA_RESTART), then unblocks it.
struct FifoInterrupt {
    int rd = -1, wr = -1;
    std::atomic<int> interrupted{0};

    explicit FifoInterrupt(const std::string &p)
    {
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        // The read end comes first and nonblocking, because a blocking open would wait for a
        // writer. With a reader present, the write end then opens at once.
        rd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
        wr = open(p.c_str(), O_WRONLY);
        // Clears O_NONBLOCK again, so that a read on the empty FIFO really blocks, which the
        // interruption needs.
        fcntl(rd, F_SETFL, 0);
    }
    ~FifoInterrupt()
    {
        close(rd);
        close(wr);
    }

    static bool sleeping(pid_t tid)
    {
        const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'S';
    }

    // Runs op on this thread; `unblock` runs on a helper thread after the signal.
    ssize_t run(const std::function<ssize_t()> &op, const std::function<void()> &unblock)
    {
        const pthread_t self = pthread_self();
        // Two identities of the same thread: /proc is looked up by the kernel's thread id, while
        // pthread_kill takes the pthread handle.
        const pid_t tid = gettid();
        // The SIGUSR1 handler changes debug_level, so a different value afterwards proves that the
        // signal was handled.
        const int before = debug_level;
        std::thread helper([&] {
            while (!sleeping(tid))
                usleep(1000);
            // The state letter does not say which call the thread sleeps in, so op gets a further
            // 20 ms to block before the signal is sent.
            usleep(20000);
            // Aimed at the thread running op. A signal sent to the process could be handled by the
            // helper and would interrupt nothing.
            pthread_kill(self, SIGUSR1);
            // Leaves time for the handler to run and for op to block again before it is released.
            // Unblocking at once could let op finish without having been interrupted.
            usleep(20000);
            unblock();
        });
        const ssize_t n = op();
        // join may change errno, and the caller checks it for EINTR, so op's value is put back
        // before returning.
        const int saved = errno;
        helper.join();
        interrupted = debug_level != before;
        errno = saved;
        return n;
    }
};

} // namespace

TEST_F(Endpoints, ReadAndWriteInterruptedBySignalAreRepeated)
{
    // Installs the SIGUSR1 handler that FifoInterrupt relies on. Without a handler the signal's
    // default action would end the test process.
    log_open("endpoints", 0);
    {
        SCOPED_TRACE("a plain read shows the signal does interrupt");
        FifoInterrupt f(path("fifo-plain"));
        char buf[4];
        // The control case: the plain read is interrupted before any data arrives and returns -1
        // with EINTR. That makes the two retry cases below meaningful. The helper's "ab" is
        // written afterwards and stays unread.
        const ssize_t n = f.run([&] { return read(f.rd, buf, sizeof(buf)); },
                                [&] { (void)!write(f.wr, "ab", 2); });
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_TRUE(f.interrupted);
    }
    {
        SCOPED_TRACE("read is repeated");
        FifoInterrupt f(path("fifo-read"));
        char buf[4] = {};
        // The same interruption, but the helper's four bytes arrive while the repeated read waits,
        // so the caller sees 4 and no error.
        const ssize_t n = f.run([&] { return yakv2::read_retry(f.rd, buf, sizeof(buf)); },
                                [&] { (void)!write(f.wr, "abcd", 4); });
        EXPECT_EQ(n, 4);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        EXPECT_TRUE(f.interrupted);
    }
    {
        SCOPED_TRACE("write is repeated");
        FifoInterrupt f(path("fifo-write"));
        const int pipe_size = fcntl(f.wr, F_GETPIPE_SZ);
        const std::string fill(static_cast<size_t>(pipe_size), 'f');
        // Filling the FIFO to its capacity does not block yet, but it leaves no room, so the
        // 4-byte write that follows has to wait.
        ASSERT_EQ(write(f.wr, fill.data(), fill.size()), pipe_size);
        const ssize_t n = f.run([&] { return yakv2::write_retry(f.wr, "tail", 4); },
                                [&] {
                                    // As large as the fill, so that one read can empty the FIFO
                                    // and make room for the waiting write.
                                    std::string drain(fill.size(), '\0');
                                    (void)!read(f.rd, drain.data(), drain.size());
                                });
        EXPECT_EQ(n, 4);
        EXPECT_TRUE(f.interrupted);
    }
    log_close();
}
