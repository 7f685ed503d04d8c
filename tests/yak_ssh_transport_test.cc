// SPDX-License-Identifier: MIT
// The SSH transport's five operations against real servers, with a plain TCP
// service standing in for the YAK peer behind the forwarding channel.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "capture.h"
#include "dropped_syns.h"
#include "event_loop.h"
#include "ssh_fixture.h"
#include "yakv2/yak/client.h"

using namespace yakv2_ssh_test;
using yakv2_test::SyslogListener;
using Clock = std::chrono::steady_clock;

namespace
{

// Waits until a line starting with `prefix` has arrived; returns it, or "".
std::string wait_prefix(SyslogListener &syslog, const std::string &prefix)
{
    const auto limit = Clock::now() + std::chrono::seconds(5);
    do {
        for (const auto &l : syslog.texts())
            if (l.rfind(prefix, 0) == 0)
                return l;
        usleep(10 * 1000);
    } while (Clock::now() < limit);
    return "";
}

bool mentions(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Sends `len` bytes through the client in 8 KiB pieces, each echoed back
// before the next, the way YAK packets go.
void echo_through(YakClient *c, size_t len)
{
    std::string out(len, '\0');
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<char>(i * 7 + i / 251);
    std::string in(len, '\0');
    for (size_t at = 0; at < len; at += 8192) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(8192, len - at));
        ASSERT_EQ(c->send(c, out.data() + at, n), 0);
        // In two reads: the packet layer asks for a header, then the rest.
        ASSERT_EQ(c->recv(c, in.data() + at, 4), 0);
        ASSERT_EQ(c->recv(c, in.data() + at + 4, n - 4), 0);
    }
    EXPECT_TRUE(in == out);
}

// Appends nothing to the server's log from `from` on that shows an
// authentication attempt.
void expect_no_auth_attempt(size_t from)
{
    const std::string log = server_log().substr(from);
    for (const char *word : {"Accepted", "Failed", "auth succeeded", "Bad password", "Pubkey auth"})
        EXPECT_EQ(log.find(word), std::string::npos) << word << " in:\n" << log;
}

using SshTest = OpenSshTest;

} // namespace

// Both authentication modes against both servers: a connect opens the
// forwarding channel to 127.0.0.1:20002 on the server's side, bytes go both
// ways, and the password appears nowhere in the logs.
using SshServerAuthTest = ServerAuthTest;

TEST_P(SshServerAuthTest, ChannelCarriesBytesBothWays)
{
    TcpPeer peer(TcpPeer::Echo);
    SyslogListener syslog;
    yakv2_test::StderrCapture err;
    YakClient *c = new_client(std::get<1>(GetParam()));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->connect(c), 0) << testing::PrintToString(syslog.texts());
    EXPECT_NE(c->channel, nullptr);
    echo_through(c, 128 * 1024);
    EXPECT_EQ(c->disconnect(c), 0);
    EXPECT_EQ(c->channel, nullptr);
    yak_client_free(c);
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_FALSE(mentions(syslog.texts(), kPassword));
    EXPECT_EQ(err.text().find(kPassword), std::string::npos);
}

TEST_P(SshServerAuthTest, WrongCredentialIsRefused)
{
    TcpPeer peer(TcpPeer::Echo);
    SyslogListener syslog;
    yakv2_test::StderrCapture err;
    const Auth auth = std::get<1>(GetParam());
    if (auth == Auth::PublicKey)
        write_file("/root/.ssh/authorized_keys", ""); // the server no longer knows our key
    YakClient *c = new_client(auth, "correct horse 8");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connect(c), -1);
    if (auth == Auth::Password)
        EXPECT_TRUE(syslog.wait_for("Error: ssh_userauth_password: 1 (denied)"))
            << testing::PrintToString(syslog.texts());
    else
        EXPECT_NE(wait_prefix(syslog, "Error: ssh_userauth_publickey_auto: "), "")
            << testing::PrintToString(syslog.texts());
    EXPECT_EQ(c->channel, nullptr);
    EXPECT_EQ(ssh_is_connected(c->session), 0);
    EXPECT_EQ(peer.accepted(), 0);
    yak_client_free(c);
    EXPECT_FALSE(mentions(syslog.texts(), "correct horse"));
    EXPECT_EQ(err.text().find("correct horse"), std::string::npos);
    write_file("/root/.ssh/authorized_keys", yakv2_test::read_file("/etc/dropbear/id_rsa.pub"));
    chmod("/root/.ssh/authorized_keys", 0600);
}

YAKV2_SSH_EACH_SERVER_AND_AUTH(SshServerAuthTest);

// Only /etc/dropbear/known_hosts vouches for a server, and it is checked
// before any credential is offered: a server it does not vouch for is
// refused in both modes and the connection closed again.
TEST_F(SshTest, ServerNotVouchedForIsRefusedBeforeAuthentication)
{
    struct Case {
        const char *what;
        bool file;
        std::string known_hosts;
        const char *message;
    };
    const std::string other_host = "10.20.30.40" + known_hosts_line().substr(9);
    const std::string key = known_hosts_line().substr(10); // type and key
    const Case cases[] = {
        {"unknown host", true, other_host, "Error: ssh_is_server_known: 0 (server not known)"},
        {"changed key", true, other_known_hosts_line(),
         "Error: ssh_is_server_known: 2 (unknown key: not the one known for this server)"},
        {"no known-hosts file", false, "", "Error: ssh_is_server_known: 4 (no known-hosts file)"},
        // An operator's lock-out of a key holds against a plain line.
        {"key revoked, though also listed plainly", true,
         "@revoked 127.0.0.1 " + key + known_hosts_line(),
         "Error: ssh_is_server_known: 0 (server not known)"},
        {"host excluded by a negated pattern", true, "!127.0.0.1,* " + key,
         "Error: ssh_is_server_known: 0 (server not known)"},
    };
    TcpPeer peer(TcpPeer::Echo);
    for (const Case &k : cases)
        for (Auth auth : {Auth::PublicKey, Auth::Password}) {
            SCOPED_TRACE(std::string(k.what) + ", " + auth_name(auth));
            if (k.file)
                write_file(kKnownHosts, k.known_hosts);
            else
                unlink(kKnownHosts);
            const size_t log_from = server_log().size();
            SyslogListener syslog;
            YakClient *c = new_client(auth);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->connect(c), -1);
            EXPECT_TRUE(syslog.wait_for(k.message)) << testing::PrintToString(syslog.texts());
            EXPECT_EQ(c->channel, nullptr);
            EXPECT_EQ(ssh_is_connected(c->session), 0);
            EXPECT_EQ(c->disconnect(c), 0);
            yak_client_free(c);
            usleep(100 * 1000); // let the server write what it saw
            expect_no_auth_attempt(log_from);
            EXPECT_EQ(yakv2_test::read_file(kKnownHosts), k.known_hosts) << "file was changed";
        }
    EXPECT_EQ(peer.accepted(), 0);
}

// A server that accepts and never sends its banner: the connect is bounded
// by the client's time-out, each wait of the handshake, as libssh's
// blocking connect was, and says so in its words. A fake server, since no
// real one stays silent.
TEST(SshFakeServer, SilentServerTimesTheConnectOut)
{
    TcpPeer fake(TcpPeer::Silent, 2222);
    SyslogListener syslog;
    YakClient *c = yak_client_new("127.0.0.1", "2222", 1, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(yak_client_set_timeout(c, 1), 0);
    const auto start = Clock::now();
    EXPECT_EQ(yak_client_connect(c), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(syslog.wait_for("Error: ssh_connect: Timeout connecting to 127.0.0.1"))
        << testing::PrintToString(syslog.texts());
    EXPECT_TRUE(syslog.wait_for("Error: connect"));
    EXPECT_EQ(c->channel, nullptr);
    yak_client_free(c);
}

// libssh quotes what a server sent in its error texts, and the connect logs
// them before any host key is checked. A fake server, since no real one
// sends such a banner: a terminal reading the log must not get its title set
// or its screen cleared, in either line.
TEST(SshFakeServer, HostileBannerReachesTheLogEscaped)
{
    TcpPeer fake(TcpPeer::Silent, 2222, "SSH-1.5-\x1b]0;title\a\x1b[2J\r\n");
    SyslogListener syslog;
    yakv2_test::StderrCapture err;
    YakClient *c = yak_client_new("127.0.0.1", "2222", 1, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connect(c), -1);
    const std::string line = wait_prefix(syslog, "Error: ssh_connect: ");
    EXPECT_NE(line.find("SSH-1.5-\\x1b]0;title\\x07\\x1b[2J"), std::string::npos) << line;
    yak_client_free(c);
    for (const auto &l : syslog.texts())
        EXPECT_EQ(l.find_first_of("\x1b\a"), std::string::npos) << testing::PrintToString(l);
    const std::string text = err.text();
    for (const char *raw : {"\x1b]", "\a", "\x1b[2J"})
        EXPECT_EQ(text.find(raw), std::string::npos) << testing::PrintToString(text);
    EXPECT_NE(text.find("title"), std::string::npos) << "no stderr line";
}

// What the second look at the file must leave alone.
TEST_F(SshTest, KnownHostsEntriesThatStillVouch)
{
    const std::string key = known_hosts_line().substr(10);
    const std::string other_key = other_known_hosts_line().substr(10);
    struct Case {
        const char *what;
        std::string known_hosts;
        bool hash = false;
    };
    const Case cases[] = {
        {"another key revoked", "@revoked 127.0.0.1 " + other_key + known_hosts_line()},
        {"another host negated", "# ours\n\n!10.1.2.3,127.0.0.* " + key},
        {"an excluding line and a plain one", "!127.0.0.1,* " + key + known_hosts_line()},
        {"hashed host name", known_hosts_line(), true},
        {"no newline at the end",
         "10.1.2.3 " + other_key + "127.0.0.1 " + key.substr(0, key.size() - 1)},
    };
    TcpPeer peer(TcpPeer::Echo);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        write_file(kKnownHosts, k.known_hosts);
        if (k.hash) {
            ASSERT_EQ(system("ssh-keygen -q -H -f /etc/dropbear/known_hosts >/dev/null 2>&1"), 0);
        }
        SyslogListener syslog;
        YakClient *c = new_client(Auth::PublicKey);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->connect(c), 0) << testing::PrintToString(syslog.texts());
        c->disconnect(c);
        yak_client_free(c);
    }
    unlink("/etc/dropbear/known_hosts.old");
}

// libssh reads ~/.ssh/config and /etc/ssh/ssh_config unless told not to;
// there, "StrictHostKeyChecking no" would let an unknown server in and append
// its key to our known-hosts file. Nor may the other known-hosts files vouch.
TEST_F(SshTest, ConfigurationFilesChangeNothing)
{
    const std::string config = "Host *\n  StrictHostKeyChecking no\n  Port 2222\n";
    mkdir("/etc/ssh", 0755);
    const bool had_config = access("/etc/ssh/ssh_config", F_OK) == 0;
    const std::string machine_config = yakv2_test::read_file("/etc/ssh/ssh_config");
    write_file("/root/.ssh/config", config);
    write_file("/etc/ssh/ssh_config", config);
    write_file("/root/.ssh/known_hosts", known_hosts_line());
    write_file("/etc/ssh/ssh_known_hosts", known_hosts_line());
    const std::string ours = "10.20.30.40" + known_hosts_line().substr(9);
    write_file(kKnownHosts, ours);
    for (Auth auth : {Auth::PublicKey, Auth::Password}) {
        SCOPED_TRACE(auth_name(auth));
        SyslogListener syslog;
        YakClient *c = new_client(auth);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->connect(c), -1);
        // Refused by our check, so port 22 was used and the key not trusted.
        EXPECT_TRUE(syslog.wait_for("Error: ssh_is_server_known: 0 (server not known)"))
            << testing::PrintToString(syslog.texts());
        c->disconnect(c);
        yak_client_free(c);
        EXPECT_EQ(yakv2_test::read_file(kKnownHosts), ours);
    }
    unlink("/root/.ssh/config");
    unlink("/root/.ssh/known_hosts");
    unlink("/etc/ssh/ssh_known_hosts");
    if (had_config) // the sandbox's copy: /etc is an overlay there
        write_file("/etc/ssh/ssh_config", machine_config);
    else
        unlink("/etc/ssh/ssh_config");
}

// Whatever stops the handshake, its line says what happened, and the steps
// give the blocking call's lines: authentication that stalls (OpenSSH on
// port 2223 looks the keys up with a command that sleeps), a channel whose
// opening stalls (the server's connect to 127.0.0.1:20002 gets no answer to
// its SYN), a refused password, a key the known hosts do not vouch for.
TEST_F(SshTest, FailedHandshakeSaysWhatHappenedAlikeBlockingAndBySteps)
{
    using loop_test::Lines;
    enum Setup { Plain, SlowKeys, SilentForward };
    struct Case {
        const char *what;
        Setup setup;
        Auth auth;
        const char *password;
        std::string known_hosts;
        Lines lines;
        int kind; // what yak_client_last_error() tells
        int detail;
    };
    const Case cases[] = {
        {"wrong password",
         Plain,
         Auth::Password,
         "correct horse 8",
         known_hosts_line(),
         {"Error: ssh_userauth_password: 1 (denied)", "Error: connect"},
         YAKV2_ERR_AUTH,
         YAKV2_ERR_PASSWORD},
        {"changed host key",
         Plain,
         Auth::PublicKey,
         kPassword,
         other_known_hosts_line(),
         {"Error: ssh_is_server_known: 2 (unknown key: not the one known for this server)",
          "Error: connect"},
         YAKV2_ERR_AUTH,
         YAKV2_ERR_HOST_CHANGED},
        {"unknown host",
         Plain,
         Auth::PublicKey,
         kPassword,
         "10.20.30.40" + known_hosts_line().substr(9),
         {"Error: ssh_is_server_known: 0 (server not known)", "Error: connect"},
         YAKV2_ERR_AUTH,
         YAKV2_ERR_HOST_UNKNOWN},
        {"authentication stalls",
         SlowKeys,
         Auth::PublicKey,
         kPassword,
         "[127.0.0.1]:2223" + known_hosts_line().substr(9),
         {"Error: ssh_userauth_publickey_auto: timed out after 1 s", "Error: connect"},
         YAKV2_ERR_TIMEOUT,
         YAKV2_ERR_WAIT},
        {"channel opening stalls",
         SilentForward,
         Auth::PublicKey,
         kPassword,
         known_hosts_line(),
         {"Error: ssh_channel_open_forward: timed out after 1 s", "Error: connect"},
         YAKV2_ERR_TIMEOUT,
         YAKV2_ERR_WAIT},
    };
    loop_test::LineCapture cap;
    ASSERT_TRUE(cap.ok());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::optional<yakv2_test::DroppedSyns> drop;
        if (k.setup == SilentForward) {
            drop.emplace("20002");
            if (!drop->why().empty())
                GTEST_SKIP() << drop->why();
        }
        write_file(kKnownHosts, k.known_hosts);
        const auto client = [&] {
            YakClient *c = yak_client_new("127.0.0.1", k.setup == SlowKeys ? "2223" : "22", 1,
                                          k.auth == Auth::Password, kUser, k.password);
            if (c)
                yak_client_set_timeout(c, 1);
            return c;
        };
        YakClient *c = client();
        ASSERT_NE(c, nullptr);
        const auto [rc, lines] = loop_test::blocking(cap, [&] { return yak_client_connect(c); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(lines, k.lines) << "blocking";
        EXPECT_EQ(c->channel, nullptr);
        EXPECT_EQ(yak_client_last_error(c)->kind, k.kind);
        EXPECT_EQ(yak_client_last_error(c)->detail, k.detail);
        EXPECT_EQ(yak_client_last_error(c)->text, k.lines[0]);
        yak_client_free(c);

        loop_test::YakTask task("steps", client(), {{loop_test::YakTask::Op::Connect}});
        ASSERT_NE(task.client(), nullptr);
        task.begin(cap);
        loop_test::run_loop({&task}, cap);
        EXPECT_EQ(task.results, std::vector<int>{-1});
        EXPECT_EQ(task.lines, k.lines) << "steps";
        EXPECT_EQ(yak_client_last_error(task.client())->kind, k.kind);
        EXPECT_EQ(yak_client_last_error(task.client())->detail, k.detail);
        kill_sessions(); // a stalled server would go on waiting
    }
}

// A failed SSH connect is followed by the disassociation, sent by the
// protocol layer once the transport has closed: through a send slot of the
// caller's own it arrives there, with nothing open to carry it; the library's
// own send drops it without a line. A failed direct connect sends nothing.
namespace sent_after_failure
{
std::vector<std::string> seen;
int (*library_send)(YakClient *, const void *, unsigned int);
int record(YakClient *c, const void *buf, unsigned int len)
{
    const auto *bytes = static_cast<const uint8_t *>(buf);
    seen.push_back(std::to_string(len) + " bytes, code " +
                   std::to_string(len >= 3 ? bytes[2] : -1) +
                   (c->channel ? ", channel open" : ", no channel"));
    return library_send(c, buf, len);
}
} // namespace sent_after_failure

TEST_F(SshTest, FailedConnectOffersTheDisassociationToTheSendSlotOnly)
{
    using loop_test::Lines;
    namespace s = sent_after_failure;
    loop_test::LineCapture cap;
    ASSERT_TRUE(cap.ok());
    for (const bool ssh : {true, false}) {
        SCOPED_TRACE(ssh ? "SSH" : "direct");
        YakClient *c = ssh ? new_client(Auth::Password, "correct horse 8")
                           : yak_client_new("127.0.0.1", "1", 0, 0, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        s::seen.clear();
        s::library_send = c->send;
        c->send = s::record;
        cap.take();
        EXPECT_EQ(yak_client_connect(c), -1);
        const Lines lines = cap.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Error: connect");
        EXPECT_EQ(s::seen, ssh ? std::vector<std::string>{"4 bytes, code 6, no channel"}
                               : std::vector<std::string>{});
        if (ssh) {
            EXPECT_EQ(lines, (Lines{"Error: ssh_userauth_password: 1 (denied)", "Error: connect"}));
            EXPECT_EQ(ssh_is_connected(c->session), 0);
        }
        yak_client_free(c);
    }
}

TEST_F(SshTest, NothingListeningBehindTheServerFailsTheChannel)
{
    SyslogListener syslog;
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connect(c), -1);
    const std::string line = wait_prefix(syslog, "Error: ssh_channel_open_forward: ");
    EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
    EXPECT_EQ(c->channel, nullptr);
    // The same through the public call, which says which step it was.
    EXPECT_EQ(yak_client_connect(c), -1);
    EXPECT_EQ(yak_client_last_error(c)->kind, YAKV2_ERR_CONNECT);
    EXPECT_EQ(yak_client_last_error(c)->detail, YAKV2_ERR_AT_FORWARD);
    EXPECT_EQ(ssh_is_connected(c->session), 0);
    // The same client gets through once the peer is there.
    TcpPeer peer(TcpPeer::Echo);
    ASSERT_EQ(c->connect(c), 0);
    echo_through(c, 100);
    c->disconnect(c);
    yak_client_free(c);
}

// An authenticated libssh session cannot connect again; each close must
// leave the client ready for a new connection with the same options.
TEST_F(SshTest, ReconnectAfterDisconnectIsPrompt)
{
    TcpPeer peer(TcpPeer::Echo);
    for (Auth auth : {Auth::PublicKey, Auth::Password}) {
        SCOPED_TRACE(auth_name(auth));
        YakClient *c = new_client(auth);
        ASSERT_NE(c, nullptr);
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            ASSERT_EQ(c->connect(c), 0) << "round " << round;
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "round " << round;
            echo_through(c, 1000);
            EXPECT_EQ(c->disconnect(c), 0);
        }
        yak_client_free(c);
    }
    EXPECT_EQ(peer.accepted(), 6);
}

TEST_F(SshTest, SilentPeerTimesOutEachRead)
{
    TcpPeer peer(TcpPeer::Silent);
    SyslogListener syslog;
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->connect(c), 0);
    ASSERT_EQ(yak_client_set_timeout(c, 1), 0);
    char buf[16];
    auto start = Clock::now();
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), -1);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_TRUE(syslog.wait_for("Error: ssh_channel_read_timeout reached an end"));
    EXPECT_EQ(c->timedout, 0); // the SSH transport leaves it to the direct one

    ASSERT_EQ(yak_client_set_timeout(c, 0), 0);
    start = Clock::now();
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    c->disconnect(c);
    yak_client_free(c);
}

// The largest time-out in seconds is far beyond libssh's 32-bit milliseconds;
// it must still mean "wait", not wrap into something shorter.
TEST_F(SshTest, LargestTimeoutStillWaitsForData)
{
    TcpPeer peer(TcpPeer::Echo);
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    for (int seconds : {INT_MAX, INT_MAX / 1000, INT_MAX / 1000 + 1, 2147484}) {
        SCOPED_TRACE(seconds);
        ASSERT_EQ(yak_client_set_timeout(c, seconds), 0);
        EXPECT_EQ(c->timeout, seconds);
        ASSERT_EQ(c->connect(c), 0);
        echo_through(c, 64);
        c->disconnect(c);
    }
    yak_client_free(c);
}

TEST_F(SshTest, SendAndReceiveWithoutConnectionFailSilently)
{
    SyslogListener syslog;
    TcpPeer peer(TcpPeer::Echo);
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(c->send(c, buf, sizeof(buf)), -1);
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), -1);
    ASSERT_EQ(c->connect(c), 0);
    EXPECT_EQ(c->disconnect(c), 0);
    EXPECT_EQ(c->send(c, buf, sizeof(buf)), -1);
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), -1);
    yak_client_free(c);
    usleep(200 * 1000);
    EXPECT_TRUE(syslog.texts().empty()) << testing::PrintToString(syslog.texts());
}

TEST_F(SshTest, DisconnectTwiceIsHarmless)
{
    TcpPeer peer(TcpPeer::Echo);
    YakClient *c = new_client(Auth::Password);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->disconnect(c), 0); // never connected
    ASSERT_EQ(c->connect(c), 0);
    EXPECT_EQ(c->disconnect(c), 0);
    EXPECT_EQ(c->disconnect(c), 0);
    EXPECT_EQ(c->channel, nullptr);
    EXPECT_NE(c->session, nullptr);
    yak_client_free(c);
}

// The server's end going away under a connected client makes writes fail;
// they must fail with a message, not end the process through SIGPIPE.
TEST_F(SshTest, ServerGoneFailsTheSendWithoutSigpipe)
{
    TcpPeer peer(TcpPeer::Echo);
    SyslogListener syslog;
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->connect(c), 0);
    kill_sessions();
    std::vector<char> chunk(8192, 'x');
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i)
        rc = c->send(c, chunk.data(), static_cast<unsigned>(chunk.size()));
    EXPECT_EQ(rc, -1);
    EXPECT_NE(wait_prefix(syslog, "Error: ssh_channel_write"), "")
        << testing::PrintToString(syslog.texts());
    EXPECT_EQ(c->disconnect(c), 0);
    yak_client_free(c);
}

// Password mode takes what the caller leaves out from the two settings, and
// with neither refuses to make a client that could never log in.
TEST_F(SshTest, PasswordCredentialsComeFromArgumentsOrSettings)
{
    struct Case {
        const char *user, *password, *env_user, *env_password;
        const char *refusal; // message, or null when a client is made
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr,
         "Error: yak_client_new: SSH password mode needs a user: pass one or set YAKV2_SSH_USER"},
        {kUser, nullptr, nullptr, nullptr,
         "Error: yak_client_new: SSH password mode needs a password: pass one or set "
         "YAKV2_SSH_PASSWORD"},
        {nullptr, kPassword, nullptr, "x",
         "Error: yak_client_new: SSH password mode needs a user: pass one or set YAKV2_SSH_USER"},
        {nullptr, kPassword, "", nullptr,
         "Error: yak_client_new: SSH password mode needs a user: pass one or set YAKV2_SSH_USER"},
        {nullptr, nullptr, kUser, kPassword, nullptr},
        {kUser, nullptr, "root", kPassword, nullptr},
        {nullptr, kPassword, kUser, "wrong", nullptr},
    };
    TcpPeer peer(TcpPeer::Echo);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user ? "user" : "-") + (k.password ? " password" : " -") +
                     (k.env_user ? " env-user" : "") + (k.env_password ? " env-password" : ""));
        k.env_user ? setenv("YAKV2_SSH_USER", k.env_user, 1) : unsetenv("YAKV2_SSH_USER");
        k.env_password ? setenv("YAKV2_SSH_PASSWORD", k.env_password, 1)
                       : unsetenv("YAKV2_SSH_PASSWORD");
        SyslogListener syslog;
        YakClient *c = yak_client_new(nullptr, nullptr, 1, 1, k.user, k.password);
        if (k.refusal) {
            EXPECT_EQ(c, nullptr);
            EXPECT_TRUE(syslog.wait_for(k.refusal)) << testing::PrintToString(syslog.texts());
            if (c)
                yak_client_free(c);
            continue;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->user, kUser);
        EXPECT_STREQ(c->password, kPassword);
        EXPECT_EQ(c->connect(c), 0) << testing::PrintToString(syslog.texts());
        c->disconnect(c);
        yak_client_free(c);
    }
    unsetenv("YAKV2_SSH_USER");
    unsetenv("YAKV2_SSH_PASSWORD");
}

namespace
{

// What a shell command printed, its exit status after it.
std::string output_of(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    return out + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

} // namespace

// A program that forks and execs a helper must not hand it the SSH
// connection (and the YAK channel through it).
TEST_F(SshTest, ExecedChildHoldsNoSocketOfTheConnection)
{
    TcpPeer peer(TcpPeer::Echo);
    YakClient *c = new_client(Auth::PublicKey);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->connect(c), 0);
    struct stat st;
    ASSERT_EQ(fstat(ssh_get_fd(c->session), &st), 0);
    const std::string socket = "socket:[" + std::to_string(st.st_ino) + "]";
    const std::string held = output_of("for f in /proc/$$/fd/*; do readlink \"$f\"; done");
    EXPECT_EQ(held.find(socket), std::string::npos) << socket << " in:\n" << held;
    c->disconnect(c);
    yak_client_free(c);
}

namespace
{

// Runs the probe in public-key mode on a terminal of its own (its
// controlling one), as a shell user would run a program; returns what the
// terminal showed, then "status N", or "hung" when it had not ended after
// 20 s (it is killed then).
std::string probe_on_terminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        return "no terminal";
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        if (fd < 0)
            _exit(126);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // A cross build's probe runs under its emulator ("qemu-ARCH-static -L SYSROOT").
        if (const char *emulator = getenv("YAKV2_EMULATOR")) {
            const std::string command = std::string(emulator) + " " YAKV2_SETUID_PROBE " key";
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        } else {
            execl(YAKV2_SETUID_PROBE, YAKV2_SETUID_PROBE, "key", static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    std::string shown;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            return shown + "hung";
        }
        pollfd pfd = {master, POLLIN, 0};
        char buf[512];
        if (poll(&pfd, 1, 100) > 0) {
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n > 0)
                shown.append(buf, static_cast<size_t>(n));
        }
    }
    char buf[512];
    for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;)
        shown.append(buf, static_cast<size_t>(n));
    close(master);
    return shown + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Starts a real ssh-agent holding a fresh key; returns its process.
pid_t start_agent(const std::string &socket, const std::string &key)
{
    unlink(socket.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i)
        usleep(20 * 1000);
    const std::string add = "SSH_AUTH_SOCK=" + socket + " ssh-add -q " + key + " 2>/dev/null";
    return system(add.c_str()) == 0 ? pid : -pid;
}

} // namespace

// Public-key mode uses /etc/dropbear/id_rsa and nothing else, and never
// waits for a person or a file: an agent's key and a default identity in the
// home directory are not offered even where the server would take them; an
// encrypted key fails without a prompt on the terminal; a FIFO in place of
// the key or of the known-hosts file is refused at once.
TEST_F(SshTest, KeyModeUsesTheFixedKeyAloneAndNeverWaits)
{
    const std::string state = "/run/yakv2-ssh/";
    const std::string fixed_key = yakv2_test::read_file("/etc/dropbear/id_rsa");
    const std::string fixed_pub = yakv2_test::read_file("/etc/dropbear/id_rsa.pub");
    const auto keygen = [](const std::string &path, const char *options) {
        unlink(path.c_str());
        unlink((path + ".pub").c_str());
        return system(("ssh-keygen -q " + std::string(options) + " -f " + path).c_str()) == 0;
    };
    ASSERT_TRUE(keygen(state + "agent_key", "-t ed25519 -N ''"));
    ASSERT_TRUE(keygen(state + "pem_key", "-t rsa -b 2048 -m PEM -N 'pass phrase 9'"));
    enum Setup { Fixed, Agent, DefaultIdentity, Encrypted, KeyFifo, KeyMissing, HostsFifo };
    struct Case {
        const char *what;
        Setup setup;
        const char *line; // the start of the error line; null: connected
    } cases[] = {
        {"the fixed key", Fixed, nullptr},
        {"only an agent's key is authorized", Agent, "Error: ssh_userauth_publickey_auto: "},
        {"only a default identity is authorized", DefaultIdentity,
         "Error: ssh_userauth_publickey_auto: "},
        {"the fixed key is encrypted", Encrypted,
         "Error: ssh_userauth_publickey_auto: /etc/dropbear/id_rsa: Not a private key without a "
         "pass phrase"},
        {"the fixed key is a FIFO", KeyFifo,
         "Error: ssh_userauth_publickey_auto: /etc/dropbear/id_rsa: Only regular file is "
         "supported"},
        {"no fixed key", KeyMissing,
         "Error: ssh_userauth_publickey_auto: /etc/dropbear/id_rsa: No such file or directory"},
        {"the known-hosts file is a FIFO", HostsFifo,
         "Error: ssh_is_server_known: 4 (no known-hosts file)"},
    };
    TcpPeer peer(TcpPeer::Echo);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string authorized = fixed_pub;
        pid_t agent = 0;
        switch (k.setup) {
        case Agent:
            agent = start_agent(state + "agent.sock", state + "agent_key");
            ASSERT_GT(agent, 0) << "ssh-agent or ssh-add failed";
            setenv("SSH_AUTH_SOCK", (state + "agent.sock").c_str(), 1);
            authorized = yakv2_test::read_file(state + "agent_key.pub");
            break;
        case DefaultIdentity:
            ASSERT_TRUE(keygen("/root/.ssh/id_ed25519", "-t ed25519 -N ''"));
            authorized = yakv2_test::read_file("/root/.ssh/id_ed25519.pub");
            break;
        case Encrypted:
            // With its public half beside it, as ssh-keygen leaves a key.
            write_file("/etc/dropbear/id_rsa", yakv2_test::read_file(state + "pem_key"));
            authorized = yakv2_test::read_file(state + "pem_key.pub");
            write_file("/etc/dropbear/id_rsa.pub", authorized);
            break;
        case KeyFifo:
            unlink("/etc/dropbear/id_rsa");
            ASSERT_EQ(mkfifo("/etc/dropbear/id_rsa", 0600), 0);
            break;
        case KeyMissing:
            unlink("/etc/dropbear/id_rsa");
            break;
        case HostsFifo:
            unlink(kKnownHosts);
            ASSERT_EQ(mkfifo(kKnownHosts, 0644), 0);
            break;
        case Fixed:
            break;
        }
        write_file("/root/.ssh/authorized_keys", authorized);
        chmod("/root/.ssh/authorized_keys", 0600);
        SyslogListener syslog;
        const std::string shown = probe_on_terminal();
        if (k.line) {
            EXPECT_NE(shown.find("refused\r\nstatus 1"), std::string::npos) << shown;
            EXPECT_NE(wait_prefix(syslog, k.line), "") << testing::PrintToString(syslog.texts());
        } else {
            EXPECT_NE(shown.find("connected\r\nstatus 0"), std::string::npos) << shown;
        }
        EXPECT_EQ(shown.find("phrase:"), std::string::npos) << shown; // a prompt

        if (agent > 0) {
            kill(agent, SIGTERM);
            waitpid(agent, nullptr, 0);
        }
        unsetenv("SSH_AUTH_SOCK");
        unlink("/root/.ssh/id_ed25519");
        unlink("/root/.ssh/id_ed25519.pub");
        unlink("/etc/dropbear/id_rsa");
        write_file("/etc/dropbear/id_rsa", fixed_key);
        chmod("/etc/dropbear/id_rsa", 0600);
        write_file("/etc/dropbear/id_rsa.pub", fixed_pub);
        unlink(kKnownHosts);
        write_file(kKnownHosts, known_hosts_line());
    }
    write_file("/root/.ssh/authorized_keys", fixed_pub);
    chmod("/root/.ssh/authorized_keys", 0600);
    EXPECT_EQ(peer.accepted(), 1);
}

// libssh reads the known-hosts file with the effective IDs; so must the
// check before it. A set-user-ID root program run by an ordinary user, with
// /etc/dropbear readable by root alone, still trusts the servers it vouches for.
TEST_F(SshTest, SetUserIdProgramChecksKnownHostsWithItsEffectiveIds)
{
    TcpPeer peer(TcpPeer::Echo);
    const std::string probe = "/run/yakv2-ssh/setuid-probe";
    ASSERT_EQ(system(("install -o root -g root -m 4755 '" YAKV2_SETUID_PROBE "' " + probe).c_str()),
              0);
    // A cross build's probe runs under qemu-user: the kernel executes the
    // emulator, so a copy of it carries the bit, and the guest gets the same
    // real and effective IDs (and AT_SECURE) a set-user-ID program would.
    std::string command = probe;
    const std::string emulator = getenv("YAKV2_EMULATOR") ? getenv("YAKV2_EMULATOR") : "";
    const std::string setuid_emulator = "/run/yakv2-ssh/setuid-emulator";
    if (!emulator.empty()) {
        const size_t end = emulator.find(' ');
        ASSERT_EQ(system(("install -o root -g root -m 4755 '" + emulator.substr(0, end) + "' " +
                          setuid_emulator)
                             .c_str()),
                  0);
        command =
            setuid_emulator + (end == std::string::npos ? "" : emulator.substr(end)) + " " + probe;
    }
    ASSERT_EQ(chmod("/etc/dropbear", 0700), 0);
    // The sanitizers' leak check cannot trace a set-user-ID process.
    const std::string out =
        output_of("ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=" + std::string(kUser) +
                  " --regid=" + kUser + " --clear-groups " + command + " 2>&1");
    chmod("/etc/dropbear", 0755);
    unlink(probe.c_str());
    unlink(setuid_emulator.c_str());
    EXPECT_NE(out.find("connected\nstatus 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("ssh_is_server_known"), std::string::npos) << out;
    EXPECT_EQ(peer.accepted(), 1);
}
