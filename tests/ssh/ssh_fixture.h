// Real SSH servers for the SSH transport tests, inside the test sandbox.
//
// The test binaries define no main of their own: ssh_fixture.cc's main
// reports the binary skipped (exit 77) when the server programs were not
// fetched (tests/ssh/fetch-servers.sh), prepares the sandbox once
// (tests/ssh/setup-sandbox.sh) and runs the tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "yakv2/yak/client.h"

namespace yakv2_ssh_test
{

enum class Server { OpenSSH, Dropbear };
const char *server_name(Server s);

// The password user of the sandbox and its password.
constexpr const char *kUser = "yaktest";
constexpr const char *kPassword = "correct horse 7";

constexpr const char *kKnownHosts = "/etc/dropbear/known_hosts";
// The known-hosts line for the servers' real key, and one for another key.
std::string known_hosts_line();
std::string other_known_hosts_line();

// Makes `s` the one server listening on 127.0.0.1:22 (stopping another),
// and waits until it accepts connections.
void use_server(Server s);
void stop_server();
// Kills every process serving a connection, leaving the listener: the
// client's TCP connection goes away under it.
void kill_sessions();
// What the running server has logged so far.
std::string server_log();

// Writes a whole file (mode 0644), replacing it.
void write_file(const std::string &path, const std::string &content);

enum class Auth { PublicKey, Password };
const char *auth_name(Auth a);
// A client on the built-in defaults (127.0.0.1:22, forwarding to
// 127.0.0.1:20002), as the sandbox's password user in password mode.
YakClient *new_client(Auth auth, const char *password = kPassword);

// Tests against OpenSSH, with the known-hosts file vouching for it.
class OpenSshTest : public testing::Test
{
  protected:
    void SetUp() override;
};

// Tests run against each server in each authentication mode.
class ServerAuthTest : public testing::TestWithParam<std::tuple<Server, Auth>>
{
  protected:
    void SetUp() override;
};
std::string server_auth_name(const testing::TestParamInfo<std::tuple<Server, Auth>> &p);
#define YAKV2_SSH_EACH_SERVER_AND_AUTH(suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Servers, suite,                                                                            \
        testing::Combine(                                                                          \
            testing::Values(yakv2_ssh_test::Server::OpenSSH, yakv2_ssh_test::Server::Dropbear),    \
            testing::Values(yakv2_ssh_test::Auth::PublicKey, yakv2_ssh_test::Auth::Password)),     \
        yakv2_ssh_test::server_auth_name)

// A TCP service on 127.0.0.1:20002 standing in for the YAK peer where the
// test is about the channel, not about YAK: it echoes, or holds every
// connection without a word. With a greeting, it first sends that to each
// connection it accepts.
class TcpPeer
{
  public:
    enum Mode { Echo, Silent };
    explicit TcpPeer(Mode mode, int port = 20002, std::string greeting = "");
    ~TcpPeer();
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;
    int accepted() const { return accepted_; }

  private:
    void run();
    Mode mode_;
    std::string greeting_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace yakv2_ssh_test
