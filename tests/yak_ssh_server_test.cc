// SPDX-License-Identifier: MIT
// The library's client through SSH against the library's server: a real
// OpenSSH or dropbear server forwards the channel to the YAK server on
// 127.0.0.1:20002, both dialects, memory and file endpoints on both ends.
// The server runs on a thread of its own, since the client here makes
// blocking calls on the test's thread; each uses only its own objects.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "capture.h"
#include "ssh_fixture.h"
#include "yakv2/yak/client.h"
#include "yakv2/yak/server.h"

using namespace yakv2_ssh_test;
using yakv2_test::Bytes;
using yakv2_test::pattern;
using yakv2_test::QuietStderr;
using yakv2_test::read_bytes;
using yakv2_test::write_bytes;

namespace
{

// Echoes each request: into memory and back, or (with a folder) into a file
// sink and back out of that file as the reply's source.
class EchoServer
{
  public:
    explicit EchoServer(std::string dir = "") : dir_(std::move(dir))
    {
        const YakServerHandlers h = {sink, request, done};
        server_ = yak_server_new("127.0.0.1", "20002", &h, this);
        if (server_)
            thread_ = std::thread([this] { yak_server_run(server_); });
    }
    ~EchoServer()
    {
        if (!server_)
            return;
        yak_server_stop(server_);
        // The wait ends with an event: a connection that comes and goes.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(20002);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof(at));
        close(fd);
        thread_.join();
        yak_server_free(server_);
    }
    bool up() const { return server_ != nullptr; }
    int requests() const { return requests_; }

  private:
    struct Held {
        Bytes data;
        ClientSinkBuffer memory;
        ClientSinkFile file_sink;
        ClientSourceFile file_source;
        std::string path;
    };

    static ClientSink *sink(void *user, YakServerRequest *req)
    {
        EchoServer *s = static_cast<EchoServer *>(user);
        auto h = std::make_unique<Held>();
        ClientSink *out;
        if (!s->dir_.empty()) {
            h->path = s->dir_ + "/in." + std::to_string(req->association);
            client_sink_file_init(&h->file_sink, h->path.c_str());
            out = &h->file_sink.base;
        } else {
            h->data.resize(req->size);
            client_sink_buffer_init(&h->memory, h->data.data(), static_cast<int>(req->size));
            out = &h->memory.base;
        }
        req->data = h.release();
        return out;
    }
    static void request(void *user, YakServerRequest *req)
    {
        EchoServer *s = static_cast<EchoServer *>(user);
        s->requests_++;
        Held *h = static_cast<Held *>(req->data);
        if (!s->dir_.empty()) {
            client_source_file_init(&h->file_source, h->path.c_str());
            yak_server_reply(req, &h->file_source.base);
        } else {
            yak_server_reply_buffer(req, h->data.data(), static_cast<uint32_t>(h->data.size()));
        }
    }
    static void done(void *, YakServerRequest *req, int)
    {
        delete static_cast<Held *>(req->data);
        req->data = nullptr;
    }

    std::string dir_;
    YakServer *server_ = nullptr;
    std::thread thread_;
    std::atomic<int> requests_{0};
};

class SshServerTest : public ServerAuthTest
{
  protected:
    YakClient *connected(uint32_t version)
    {
        YakClient *c = new_client(std::get<1>(GetParam()));
        EXPECT_NE(c, nullptr);
        if (!c)
            return nullptr;
        c->version = version;
        if (yak_client_connect(c) != 0) {
            yak_client_free(c);
            ADD_FAILURE() << "no SSH connection to the server";
            return nullptr;
        }
        return c;
    }
};

} // namespace

// Memory to memory, both dialects: from nothing to YAKv1.0's one packet,
// and YAKv1.1 chunks of every kind up to a mebibyte, with the token the
// server drew for the association.
TEST_P(SshServerTest, MemoryEndpointsInBothDialects)
{
    QuietStderr quiet;
    EchoServer server;
    ASSERT_TRUE(server.up());
    const struct {
        uint32_t version;
        std::vector<size_t> sizes;
    } rows[] = {
        {YAK_VERSION_1_0, {0, 1, YAK_MAX_PAYLOAD}},
        {YAK_VERSION_1_1, {1, YAK_MAX_PAYLOAD, YAK_MAX_PAYLOAD + 1, 1u << 20}},
    };
    for (const auto &row : rows) {
        YakClient *c = connected(row.version);
        ASSERT_NE(c, nullptr);
        if (row.version == YAK_VERSION_1_1) {
            const Bytes none(YAK_TOKEN_SIZE, 0);
            EXPECT_NE(memcmp(c->token, none.data(), YAK_TOKEN_SIZE), 0);
        }
        for (size_t size : row.sizes) {
            SCOPED_TRACE(testing::Message() << "version " << row.version << ", " << size);
            const Bytes in = pattern(size, static_cast<uint32_t>(size));
            Bytes out(size + 1);
            ClientSourceBuffer src;
            client_source_buffer_init(&src, in.data(), static_cast<int>(in.size()));
            ClientSinkBuffer snk;
            client_sink_buffer_init(&snk, out.data(), static_cast<int>(out.size()));
            ASSERT_EQ(yak_client_request(c, 0x0102, &src.base, &snk.base), static_cast<int>(size));
            out.resize(size);
            EXPECT_TRUE(out == in);
        }
        EXPECT_EQ(yak_client_disconnect(c), 0);
        yak_client_free(c);
    }
    EXPECT_EQ(server.requests(), 7);
}

// Files on both ends: the client's file source and sink, the server's file
// sink and the same file as its reply's source, over several chunks.
TEST_P(SshServerTest, FileEndpointsOnBothEnds)
{
    QuietStderr quiet;
    char dir[] = "/tmp/yakv2-ssh-server.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
        EchoServer server(dir);
        ASSERT_TRUE(server.up());
        YakClient *c = connected(YAK_VERSION_1_1);
        ASSERT_NE(c, nullptr);
        const std::string in_path = std::string(dir) + "/request";
        const std::string out_path = std::string(dir) + "/reply";
        const Bytes in = pattern(300000, 9);
        ASSERT_TRUE(write_bytes(in_path, in));
        ClientSourceFile src;
        client_source_file_init(&src, in_path.c_str());
        ClientSinkFile snk;
        client_sink_file_init(&snk, out_path.c_str());
        EXPECT_EQ(yak_client_request(c, 7, &src.base, &snk.base), static_cast<int>(in.size()));
        EXPECT_TRUE(read_bytes(out_path) == in);
        EXPECT_EQ(yak_client_disconnect(c), 0);
        yak_client_free(c);
    }
    const std::string rm = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(rm.c_str()), 0);
}

YAKV2_SSH_EACH_SERVER_AND_AUTH(SshServerTest);
