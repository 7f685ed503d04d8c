// SPDX-License-Identifier: MIT
// A 1 GiB upload into a file sink on the server's side, the library's
// client and server stepped from one poll() loop: the request goes to the
// file chunk by chunk, never to memory, so the process stays small. Alone
// in its binary, so the process's high-water mark is this test's. The file
// is written under TMPDIR (default /tmp) and removed.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines.h"
#include "valgrind.h"
#include "yakv2/yak/client.h"
#include "yakv2/yak/server.h"

namespace
{

// Under valgrind an eighth, the same code per packet; its own memory then
// hides the process's, so the bound is not looked at there.
const int kSize = static_cast<int>(yakv2_test::large_transfer(size_t{1} << 30));

// The bytes of the upload, made from their position as they are read.
uint8_t byte_at(uint32_t at)
{
    return static_cast<uint8_t>((at * 2654435761u) >> 24);
}

struct MadeSource {
    ClientSource base;
    static int getsize(ClientSource *) { return kSize; }
    static int read(ClientSource *, void *buf, int offset, int len)
    {
        uint8_t *out = static_cast<uint8_t *>(buf);
        for (int i = 0; i < len; i++)
            out[i] = byte_at(static_cast<uint32_t>(offset + i));
        return len;
    }
    static int checksum(ClientSource *src, uint32_t *crc)
    {
        std::vector<uint8_t> block(1 << 16);
        uLong c = crc32(0L, nullptr, 0);
        for (int at = 0; at < kSize; at += static_cast<int>(block.size())) {
            read(src, block.data(), at, static_cast<int>(block.size()));
            c = crc32(c, block.data(), static_cast<uInt>(block.size()));
        }
        *crc = static_cast<uint32_t>(c);
        return 0;
    }
    MadeSource()
    {
        base = {};
        base.getsize = getsize;
        base.read = read;
        base.calc_checksum = checksum;
    }
};

struct FileService {
    std::string path;
    ClientSinkFile sink;
    uint8_t reply[4] = {'s', 'i', 'z', 'e'};
    int requests = 0;
    static ClientSink *on_sink(void *user, YakServerRequest *)
    {
        FileService *s = static_cast<FileService *>(user);
        client_sink_file_init(&s->sink, s->path.c_str());
        return &s->sink.base;
    }
    static void on_request(void *user, YakServerRequest *req)
    {
        FileService *s = static_cast<FileService *>(user);
        s->requests++;
        yak_server_reply_buffer(req, s->reply, sizeof(s->reply));
    }
};

// The folder and its file go whatever the test's end.
struct Removed {
    std::string dir, file;
    ~Removed()
    {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
};

} // namespace

TEST(ServerUpload, OneGibibyteGoesToTheFileNotToMemory)
{
    yakv2_test::LogLines lines;
    lines.install();
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/yakv2-upload.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    FileService service;
    service.path = dir + "/upload";
    const Removed removed{dir, service.path};

    const YakServerHandlers h = {FileService::on_sink, FileService::on_request, nullptr};
    YakServer *server = yak_server_new("127.0.0.1", "0", &h, &service);
    ASSERT_NE(server, nullptr) << lines.text();
    yak_server_set_max_request(server, kSize);
    const std::string port = std::to_string(yak_server_port(server));
    YakClient *c = yak_client_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;

    MadeSource src;
    uint8_t reply[16];
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, reply, sizeof(reply));
    int rc = yak_client_connect_start(c);
    bool requested = false;
    for (;;) {
        if (rc != YAKV2_PENDING) {
            if (requested || rc != 0)
                break;
            requested = true;
            rc = yak_client_request_start(c, 7, &src.base, &snk.base);
            continue;
        }
        struct pollfd fds[2];
        int ms = yak_server_pollfd(server, &fds[0]);
        const int m = yak_client_pollfd(c, &fds[1]);
        if (m >= 0 && (ms < 0 || m < ms))
            ms = m;
        const int ready = poll(fds, 2, ms);
        ASSERT_GE(ready, 0);
        ASSERT_EQ(yak_server_step(server, fds[0].revents), 0);
        if (fds[1].revents || ready == 0)
            rc = yak_client_step(c, fds[1].revents);
    }
    EXPECT_EQ(rc, 4) << lines.text();
    EXPECT_EQ(service.requests, 1);
    struct stat st;
    ASSERT_EQ(stat(service.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);

    struct rusage use;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &use), 0);
    // A gibibyte held anywhere in the process would show here; the sanitizer
    // build's shadow memory and quarantine are within the bound as well.
    if (!yakv2_test::under_valgrind()) {
        EXPECT_LT(use.ru_maxrss, 160L * 1024) << use.ru_maxrss / 1024 << " MiB at the most";
    }
    printf("the process's largest resident size over an upload of %d MiB: %ld MiB\n", kSize >> 20,
           use.ru_maxrss / 1024);

    yak_client_disconnect(c);
    yak_client_free(c);
    yak_server_free(server);
}
