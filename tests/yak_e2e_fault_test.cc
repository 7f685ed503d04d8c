// SPDX-License-Identifier: MIT
// Faults met in a whole conversation, from outside the client: a file
// system that fills up under a file sink, a source file changed while it is
// sent, a peer that resets the connection at every byte of what it says,
// and a peer that trickles. Each fault must end in its exact error lines
// and -1, with nothing left open.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "client_ptr.h"
#include "lux_responder.h"
#include "yak_peer.h"
#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

namespace
{

using yakv2_test::YakClientPtr;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

class E2eFault : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs the test sandbox (root, private mount and network namespace)";
        // The files of these tests live on a /run of their own.
        static const bool run_mounted = mount("tmpfs", "/run", "tmpfs", 0, "mode=755") == 0;
        ASSERT_TRUE(run_mounted);
        syslog_.emplace();
        quiet_.emplace();
        problems(); // glibc keeps its syslog socket from the first line on
        fds_ = yakv2_test::open_fds();
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_EQ(yakv2_test::open_fds(), fds_) << "a descriptor was left open:\n"
                                                    << yakv2_test::open_fd_list();
        }
    }

    Lines problems() { return yakv2_test::take_problems(*syslog_); }

    std::optional<yakv2_test::SyslogListener> syslog_;
    std::optional<yakv2_test::QuietStderr> quiet_;
    int fds_ = 0;
};

YakClientPtr direct_client(uint32_t version)
{
    YakClientPtr c(yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr));
    if (c != nullptr)
        c->version = version;
    return c;
}

// A tmpfs of `kib` KiB at `dir`, private to the sandbox's mount namespace.
class SmallFs
{
  public:
    SmallFs(const std::string &dir, int kib) : dir_(dir)
    {
        mkdir(dir.c_str(), 0755);
        const std::string opts = "size=" + std::to_string(kib) + "k";
        ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallFs()
    {
        if (ok_)
            umount(dir_.c_str());
        rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    // Fills what is left of it with one file.
    void fill() const
    {
        const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        static const char block[4096] = {};
        while (write(fd, block, sizeof(block)) > 0) {
        }
        close(fd);
    }

  private:
    std::string dir_;
    bool ok_ = false;
};

TEST_F(E2eFault, FileSinkOnAFullFileSystem)
{
    SmallFs fs("/run/e2e-small", 64);
    ASSERT_TRUE(fs.ok());
    yak_peer::Options o;
    o.handler = yak_peer::reply_of_size(200000);
    yak_peer::Peer peer(o);
    ASSERT_TRUE(peer.start());
    {
        const YakClientPtr owner = direct_client(YAK_VERSION_1_1);
        YakClient *c = owner.get();
        ASSERT_EQ(yak_client_connect(c), 0);
        problems();
        ClientSourceBuffer src;
        const uint8_t one = 1;
        client_source_buffer_init(&src, &one, 1);
        ClientSinkFile snk;
        client_sink_file_init(&snk, "/run/e2e-small/reply");
        EXPECT_EQ(yak_client_request(c, 9, &src.base, &snk.base), -1);
        EXPECT_EQ(snk.fd, -1);
        EXPECT_EQ(problems(),
                  (Lines{"Error(No space left on device): write", "Error: client_sink_write"}));
        yak_client_disconnect(c);
    }
    peer.stop();

    // A LUX reply into a file system that is already full.
    fs.fill();
    yakv2_test::LuxResponder responder;
    ASSERT_EQ(responder.error(), "");
    const yakv2_test::LuxClientPtr owned(lux_client_new(nullptr, nullptr));
    ASSERT_NE(owned, nullptr);
    LuxClient *lux = owned.get();
    const Bytes payload(LUX_MAX_PAYLOAD, 0x33);
    ClientSourceBuffer src;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    ASSERT_EQ(lux_client_send_request(lux, 5, &src.base), 0);
    ClientSinkFile snk;
    client_sink_file_init(&snk, "/run/e2e-small/lux-reply");
    EXPECT_EQ(lux_client_recv_reply(lux, 5, &snk.base), -1);
    EXPECT_EQ(snk.fd, -1);
    EXPECT_EQ(problems(),
              (Lines{"Error(No space left on device): write", "Error: client_sink_write"}));
}

// A file source whose file is changed by `change` just before its third
// read: the size and checksum were taken when the request began.
struct ChangingSource {
    ClientSourceFile file;
    decltype(file.base.read) file_read;
    int reads = 0;
    std::function<void()> change;
    static int read(ClientSource *src, void *buf, int offset, int len)
    {
        auto *self = reinterpret_cast<ChangingSource *>(src);
        if (++self->reads == 3)
            self->change();
        return self->file_read(src, buf, offset, len);
    }
    ChangingSource(const char *path, std::function<void()> at_third_read)
        : change(std::move(at_third_read))
    {
        client_source_file_init(&file, path);
        file_read = file.base.read;
        file.base.read = &ChangingSource::read;
    }
};

void write_bytes(const char *path, const Bytes &bytes, int flags)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

TEST_F(E2eFault, SourceFileThatShrinksOrGrowsDuringATransfer)
{
    yak_peer::Peer peer; // echo
    ASSERT_TRUE(peer.start());
    const YakClientPtr owner = direct_client(YAK_VERSION_1_1);
    YakClient *c = owner.get();
    ASSERT_EQ(yak_client_connect(c), 0);
    const char *path = "/run/e2e-source";
    const Bytes original = yak_peer::pattern(50000, 3);
    Bytes reply(60000);

    // Shrunk below the third chunk: the read finds the end early.
    write_bytes(path, original, O_TRUNC);
    ChangingSource shrinking(path, [&] { ASSERT_EQ(truncate(path, 20000), 0); });
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    problems();
    EXPECT_EQ(yak_client_request(c, 9, &shrinking.file.base, &snk.base), -1);
    EXPECT_EQ(shrinking.file.fd, -1);
    EXPECT_EQ(problems(),
              (Lines{"Error: File size is smaller than expected", "Error: client_source_read",
                     "Error: yak_client_prepare_request return -1"}));
    yak_client_disconnect(c);

    // Grown: the request carries the file as it was when it began, which
    // is what its announced size and checksum describe.
    ASSERT_EQ(yak_client_connect(c), 0);
    write_bytes(path, original, O_TRUNC);
    ChangingSource growing(path, [&] { write_bytes(path, Bytes(7000, 0xEE), O_APPEND); });
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    problems();
    EXPECT_EQ(yak_client_request(c, 9, &growing.file.base, &snk.base), 50000);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 50000), original);
    EXPECT_EQ(growing.file.fd, -1);
    EXPECT_EQ(problems(), Lines{});
    yak_client_disconnect(c);
    unlink(path);
}

// One stretch of a conversation: bytes the client sent, or the peer.
struct Segment {
    bool from_peer;
    Bytes bytes;
};
using Script = std::vector<Segment>;

int listen_on(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, 4) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_exactly(int fd, uint8_t *at, size_t n)
{
    while (n > 0) {
        const ssize_t got = recv(fd, at, n, 0);
        if (got <= 0)
            return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Records a whole conversation between a client on 127.0.0.1:20002 and the
// reference peer behind it, segment by segment.
class Recorder
{
  public:
    explicit Recorder(yak_peer::Options o)
    {
        o.port = "0";
        peer_ = std::make_unique<yak_peer::Peer>(o);
        listen_ = listen_on(20002);
        ok_ = peer_->start() && listen_ >= 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~Recorder()
    {
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    bool ok() const { return ok_; }
    Script script()
    {
        thread_.join();
        return script_;
    }

  private:
    void run()
    {
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(peer_->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {peer, POLLIN, 0}};
            uint8_t buf[65536];
            for (bool open = true; open && poll(p, 2, 5000) > 0;) {
                for (int side = 0; side < 2 && open; side++) {
                    if (!(p[side].revents & (POLLIN | POLLHUP)))
                        continue;
                    const ssize_t n = recv(p[side].fd, buf, sizeof(buf), 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    send(p[1 - side].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                    const bool from_peer = side == 1;
                    if (script_.empty() || script_.back().from_peer != from_peer)
                        script_.push_back({from_peer, {}});
                    script_.back().bytes.insert(script_.back().bytes.end(), buf, buf + n);
                }
            }
        }
        close(peer);
        close(client);
    }

    std::unique_ptr<yak_peer::Peer> peer_;
    int listen_ = -1;
    bool ok_ = false;
    Script script_;
    std::thread thread_;
};

// Plays the peer's side of a recorded conversation on 127.0.0.1:20002 to
// one client. With `cut` set it says only the first `cut` bytes of its
// side, takes what the client sends before it needs the next one, and
// then resets the connection. With `pause_ms` it says each byte alone,
// that long after the one before.
class Replayer
{
  public:
    Replayer(const Script &script, size_t cut, int pause_ms = 0)
        : script_(script), cut_(cut), pause_ms_(pause_ms)
    {
        listen_ = listen_on(20002);
        if (listen_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Replayer()
    {
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    bool ok() const { return listen_ >= 0; }
    // Whether the client sent what the recording says, as far as it went.
    bool client_matched()
    {
        thread_.join();
        return matched_;
    }

  private:
    void run()
    {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        size_t said = 0;
        for (const Segment &s : script_) {
            if (!s.from_peer) {
                Bytes got(s.bytes.size());
                if (!read_exactly(fd, got.data(), got.size()) || got != s.bytes) {
                    matched_ = false;
                    break;
                }
                continue;
            }
            if (said >= cut_)
                break;
            const size_t n = std::min(s.bytes.size(), cut_ - said);
            for (size_t i = 0; i < n; i += pause_ms_ ? 1 : n) {
                if (pause_ms_ && i > 0)
                    usleep(static_cast<useconds_t>(pause_ms_) * 1000);
                send(fd, s.bytes.data() + i, pause_ms_ ? 1 : n, MSG_NOSIGNAL);
            }
            said += n;
            if (n < s.bytes.size())
                break;
        }
        if (said < total_peer_bytes()) {
            // Everything said has left for the client before the reset,
            // which loopback then delivers after it.
            for (int unsent = 1; unsent > 0;) {
                if (ioctl(fd, SIOCOUTQNSD, &unsent) < 0)
                    break;
                if (unsent > 0)
                    usleep(200);
            }
            const linger hard = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        } else {
            // The whole conversation: wait for the client to hang up.
            uint8_t b;
            while (recv(fd, &b, 1, 0) > 0) {
            }
        }
        close(fd);
    }
    size_t total_peer_bytes() const
    {
        size_t n = 0;
        for (const Segment &s : script_)
            n += s.from_peer ? s.bytes.size() : 0;
        return n;
    }

    const Script &script_;
    size_t cut_;
    int pause_ms_;
    int listen_ = -1;
    bool matched_ = true;
    std::thread thread_;
};

// What a conversation is: the dialect, the request and the reply.
struct Conversation {
    const char *name;
    uint32_t version;
    size_t request;
    size_t reply;
};

// Runs the client's side of a conversation: connect, one request (when the
// connect worked), disconnect. Returns connect's and request's results.
std::pair<int, int> converse(const Conversation &conv, int timeout = 20)
{
    const YakClientPtr owner = direct_client(conv.version);
    YakClient *c = owner.get();
    yak_client_set_timeout(c, timeout);
    const Bytes payload = yak_peer::pattern(conv.request, 5);
    Bytes reply(conv.reply + 1);
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    const int connected = yak_client_connect(c);
    const int requested = connected == 0 ? yak_client_request(c, 7, &src.base, &snk.base) : -2;
    yak_client_disconnect(c);
    return {connected, requested};
}

Script record(const Conversation &conv)
{
    yak_peer::Options o;
    o.handler = yak_peer::reply_of_size(conv.reply);
    Recorder rec(o);
    EXPECT_TRUE(rec.ok());
    const auto [connected, requested] = converse(conv);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(requested, static_cast<int>(conv.reply));
    return rec.script();
}

// The lines a client logs when the peer's side stops at byte `cut` (its
// packet number `packet` of the conversation, `at` bytes into it) and the
// connection is reset.
Lines lines_for_reset(const Conversation &conv, size_t packet, size_t at)
{
    Lines l = {"Error(Connection reset by peer): recv"};
    if (packet == 0) {
        l.push_back("Error: yak_client_assoc");
    } else {
        if (at >= 16)
            l.push_back("Error: Received bussiness packet error.");
        l.push_back("Error: yak_client_recv_packet return -1");
        if (conv.version == YAK_VERSION_1_1 && packet == 1)
            l.push_back("Error: yak_client_request_token");
    }
    l.push_back("Error(Broken pipe): send"); // the disassociation
    return l;
}

TEST_F(E2eFault, PeerResettingAtEveryByteOfAConversation)
{
    // Association, token, a request of two chunks, disassociation; and the
    // older dialect's association and one-packet request.
    const Conversation conversations[] = {
        {"YAKv1.1", YAK_VERSION_1_1, 8157, 40},
        {"YAKv1.0", YAK_VERSION_1_0, 10, 40},
    };
    for (const Conversation &conv : conversations) {
        SCOPED_TRACE(conv.name);
        const Script script = record(conv);
        problems();
        size_t runs = 0, said = 0;
        for (size_t packet = 0, seg = 0; seg < script.size(); seg++) {
            if (!script[seg].from_peer)
                continue;
            for (size_t at = 0; at < script[seg].bytes.size(); at++, runs++) {
                SCOPED_TRACE("peer stops after " + std::to_string(said + at) + " bytes");
                Replayer peer(script, said + at);
                ASSERT_TRUE(peer.ok());
                const auto [connected, requested] = converse(conv);
                EXPECT_TRUE(peer.client_matched());
                EXPECT_EQ(packet == 0 || (conv.version == YAK_VERSION_1_1 && packet == 1)
                              ? connected
                              : requested,
                          -1);
                EXPECT_EQ(problems(), lines_for_reset(conv, packet, at));
                ASSERT_FALSE(HasFailure());
            }
            said += script[seg].bytes.size();
            packet++;
        }
        // The whole conversation replayed is a conversation.
        Replayer peer(script, said);
        EXPECT_EQ(converse(conv), std::make_pair(0, static_cast<int>(conv.reply)));
        EXPECT_TRUE(peer.client_matched());
        EXPECT_EQ(problems(), Lines{});
        printf("%s: %zu resets, one per byte the peer says\n", conv.name, runs);
    }
}

// One byte at a time, each pause shorter than the client's time-out: slow,
// but never late. The short form keeps CI quick; YAKV2_TRICKLE_MS=1000 with
// a time-out of 2 s is the one-byte-a-second peer.
TEST_F(E2eFault, TricklingPeerCompletesAConversation)
{
    const char *env = getenv("YAKV2_TRICKLE_MS");
    const int pause_ms = env && *env ? atoi(env) : 100;
    const int timeout = pause_ms / 1000 + 1;
    const Conversation conv = {"YAKv1.0", YAK_VERSION_1_0, 3, 2};
    const Script script = record(conv);
    problems();
    size_t said = 0;
    for (const Segment &s : script)
        said += s.from_peer ? s.bytes.size() : 0;
    Replayer peer(script, said, pause_ms);
    EXPECT_EQ(converse(conv, timeout), std::make_pair(0, 2));
    EXPECT_TRUE(peer.client_matched());
    EXPECT_EQ(problems(), Lines{});
    printf("trickled %zu bytes, %d ms apart, time-out %d s\n", said, pause_ms, timeout);
}

} // namespace
