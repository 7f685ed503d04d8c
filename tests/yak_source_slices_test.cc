// SPDX-License-Identifier: MIT
// A request from a large file, begun from an event loop: the file's
// checksum is taken a slice per call, so no call reads the whole file. The
// bytes a call reads are the kernel's count for this thread (rchar of
// /proc/thread-self/io), which socket receives do not add to.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "yak_fixture.h"

namespace
{

using yak_test::Bytes;

// Bytes this thread has read through read() and its kin so far; -1 when
// the kernel does not say.
long long bytes_read()
{
    const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *at = strstr(text, "rchar: ");
    return at ? atoll(at + 7) : -1;
}

class SourceSlices : public yak_test::YakTest
{
  protected:
    // 16 MiB go by: syslog is not read back.
    SourceSlices() : YakTest(false) {}

    void SetUp() override
    {
        YakTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (bytes_read() < 0)
            GTEST_SKIP() << "no rchar in /proc/thread-self/io";
        char path[] = "/tmp/yak_source_slices.XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        path_ = path;
        Bytes block(1 << 16);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<uint8_t>(i * 7 + i / 251);
        for (size_t done = 0; done < kFileSize; done += block.size()) {
            block[0] = static_cast<uint8_t>(done >> 16); // no two blocks alike
            ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
            crc_ =
                static_cast<uint32_t>(crc32(crc_, block.data(), static_cast<uInt>(block.size())));
        }
        close(fd);
        peer_->set_handler(yak_peer::reply_of_size(100));
        ASSERT_EQ(connect(), 0);
    }
    void TearDown() override
    {
        if (!path_.empty())
            unlink(path_.c_str());
        YakTest::TearDown();
    }

    static constexpr size_t kFileSize = 8u << 20;
    static constexpr long long kSlice = 1 << 20;
    std::string path_;
    uint32_t crc_ = 0;
};

TEST_F(SourceSlices, NoStepReadsMoreThanASliceOfTheFile)
{
    ClientSourceFile src;
    client_source_file_init(&src, path_.c_str());
    Bytes reply(256);
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));

    long long most = 0;
    long long before = bytes_read();
    int rc = yak_client_request_start(client_, 16, &src.base, &snk.base);
    int calls = 1;
    for (;;) {
        const long long now = bytes_read();
        most = std::max(most, now - before);
        if (rc != YAKV2_PENDING)
            break;
        pollfd pfd;
        const int ms = yak_client_pollfd(client_, &pfd);
        const int ready = poll(&pfd, 1, ms);
        before = bytes_read();
        rc = yak_client_step(client_, ready > 0 ? pfd.revents : short{0});
        calls++;
    }
    EXPECT_EQ(rc, 100);
    // A slice, and the chunks one step sends after the last of it.
    EXPECT_LE(most, kSlice + 4 * YAK_MAX_PAYLOAD) << "in " << calls << " calls";
    EXPECT_EQ(client_->incrc, crc_);
    auto seen = peer_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().complete);
    EXPECT_TRUE(seen.back().checksum_ok);

    // The blocking call sums the same bytes to the same checksum.
    client_->incrc = 0;
    EXPECT_EQ(yak_client_request(client_, 16, &src.base, &snk.base), 100);
    EXPECT_EQ(client_->incrc, crc_);
    seen = peer_->requests();
    EXPECT_TRUE(seen.back().checksum_ok);
}

} // namespace
