/*
 * Runs one real SSH server at a time on loopback port 22 for the SSH tests, offers a small TCP
 * peer with its own thread, and holds the test program's main. Fixtures call use_server, which
 * keeps a matching server running across tests and otherwise stops the old one before starting the
 * next. The server's pid and kind are shared state that the start, stop, session and log functions
 * rely on. main checks the environment and runs the setup script before any test, then stops
 * whichever server is left.
 */
#include "ssh_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"

namespace yakv2_ssh_test
{

namespace
{

const std::string kServers = YAKV2_SSH_SERVERS_DIR;
const std::string kState = "/run/yakv2-ssh";

// Positive from the fork in start until stop_server has reaped the process; -1 means there is no
// server to stop.
pid_t g_pid = -1;
Server g_server = Server::OpenSSH;

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string key_line(const char *which)
{
    // "ssh-ed25519 AAAA... comment": keep type and key.
    std::string pub = trim(yakv2_test::read_file(kState + "/" + which + ".pub"));
    // The second search begins just past the first space: in "ssh-ed25519 AAAA me" the spaces are
    // at 11 and 16, so 16 characters are kept. Without a comment the result is npos and the whole
    // line stays.
    const size_t second = pub.find(' ', pub.find(' ') + 1);
    return "127.0.0.1 " + pub.substr(0, second) + "\n";
}

bool port_22_accepts()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(22);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

std::string log_path()
{
    return kState + "/" + server_name(g_server) + ".log";
}

void start(Server s)
{
    // Must be set before log_path() is called below, which names the log after it.
    g_server = s;
    std::vector<std::string> args;
    if (s == Server::OpenSSH)
        args = {kServers + "/usr/sbin/sshd", "-D", "-e", "-f", kState + "/sshd_config"};
    else
        args = {kServers + "/usr/sbin/dropbear",
                "-F",
                "-E",
                "-p",
                "127.0.0.1:22",
                "-r",
                kState + "/host.dropbear",
                "-P",
                kState + "/dropbear.pid"};
    const std::string log = log_path();
    const pid_t pid = fork();
    if (pid == 0) {
        // Ends the server if the tests die before reaching stop_server; the setting survives the
        // exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Appending keeps the output of earlier starts of the same server, so server_log() can
        // return more than the current run.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LD_LIBRARY_PATH", (kServers + "/usr/lib/" YAKV2_SSH_SERVERS_MULTIARCH).c_str(), 1);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    g_pid = pid;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_22_accepts()) {
        int status;
        // With WNOHANG, 0 means the child is still running; a server that exits early fails here
        // with its log instead of using up the ten seconds.
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << server_name(s) << " exited:\n"
                                                     << yakv2_test::read_file(log);
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << server_name(s) << " never listened";
        usleep(20 * 1000);
    }
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = yakv2_test::read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ')', so parsing
        // starts after the last one: "42 (a) b) S 7" gives state S and parent 7.
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state;
        int ppid;
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2)
            out[pid] = ppid;
    }
    closedir(d);
    return out;
}

// Walks one snapshot of the process table from root, which is not in the result itself. With 20 a
// child of 10 and 30 a child of 20, root 10 gives 20 and 30.
std::vector<pid_t> descendants(pid_t root)
{
    const auto p = parents();
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        for (const auto &[pid, ppid] : p)
            if (ppid == at) {
                out.push_back(pid);
                todo.push_back(pid);
            }
    }
    return out;
}

} // namespace

const char *server_name(Server s)
{
    return s == Server::OpenSSH ? "openssh" : "dropbear";
}

std::string known_hosts_line()
{
    return key_line("host");
}
std::string other_known_hosts_line()
{
    return key_line("other");
}

void use_server(Server s)
{
    if (g_pid > 0 && g_server == s)
        return;
    stop_server();
    start(s);
}

void stop_server()
{
    if (g_pid <= 0)
        return;
    // Sessions go first: once the listener is dead its children get another parent, and
    // descendants() could no longer find them.
    kill_sessions();
    kill(g_pid, SIGTERM);
    waitpid(g_pid, nullptr, 0);
    g_pid = -1;
    // The listening socket is gone with the process; wait for that.
    for (int i = 0; i < 500 && port_22_accepts(); ++i)
        usleep(10 * 1000);
}

// Kills everything below the listener but leaves the listener running. It scans again for up to 50
// rounds, 20 ms apart, because killed children stay listed until reaped and new ones may appear
// after a snapshot.
void kill_sessions()
{
    if (g_pid <= 0)
        return;
    for (int round = 0; round < 50; ++round) {
        const auto kids = descendants(g_pid);
        if (kids.empty())
            return;
        for (pid_t k : kids)
            kill(k, SIGKILL);
        // The listener reaps its own children.
        usleep(20 * 1000);
    }
}

std::string server_log()
{
    return yakv2_test::read_file(log_path());
}

void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    // Sets the mode regardless of the umask or of the mode an existing file had.
    chmod(path.c_str(), 0644);
}

const char *auth_name(Auth a)
{
    return a == Auth::PublicKey ? "publickey" : "password";
}

YakClient *new_client(Auth auth, const char *password)
{
    return yak_client_new(nullptr, nullptr, 1, auth == Auth::Password, kUser, password);
}

void OpenSshTest::SetUp()
{
    use_server(Server::OpenSSH);
    write_file(kKnownHosts, known_hosts_line());
}

void ServerAuthTest::SetUp()
{
    use_server(std::get<0>(GetParam()));
    write_file(kKnownHosts, known_hosts_line());
}

std::string server_auth_name(const testing::TestParamInfo<std::tuple<Server, Auth>> &p)
{
    return std::string(server_name(std::get<0>(p.param))) + "_" + auth_name(std::get<1>(p.param));
}

TcpPeer::TcpPeer(Mode mode, int port, std::string greeting)
    : mode_(mode), greeting_(std::move(greeting))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 ||
        listen(listen_fd_, 8) < 0 || pipe2(stop_, O_CLOEXEC) < 0) {
        perror("TcpPeer");
        abort();
    }
    // Started last, since run() uses the listening socket and the stop pipe at once.
    thread_ = std::thread([this] { run(); });
}

TcpPeer::~TcpPeer()
{
    (void)!write(stop_[1], "x", 1);
    // The byte written above wakes poll() in run(). The join has to precede the closes because the
    // thread uses these descriptors until it returns.
    thread_.join();
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
}

// Entry 0 is the stop pipe, entry 1 the listener, and accepted connections follow from index 2.
void TcpPeer::run()
{
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++accepted_;
                (void)!write(c, greeting_.data(), greeting_.size());
                // With no events requested, poll() still reports hang-ups and errors, so outside
                // Echo mode incoming data stays unread but a broken connection is noticed.
                fds.push_back({c, static_cast<short>(mode_ == Echo ? POLLIN : 0), 0});
            }
        }
        for (size_t i = 2; i < fds.size();) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0 || write(fds[i].fd, buf, static_cast<size_t>(n)) != n) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    // The erase moved the next connection into slot i, so i must not advance.
                    continue;
                }
            }
            fds[i].revents = 0;
            ++i;
        }
    }
    for (size_t i = 2; i < fds.size(); ++i)
        close(fds[i].fd);
}

} // namespace yakv2_ssh_test

int main(int argc, char **argv)
{
    using namespace yakv2_ssh_test;
    testing::InitGoogleTest(&argc, argv);
    if (!yakv2_test::in_sandbox()) {
        fprintf(stderr, "SKIPPED: runs only inside tests/sandbox/sandbox.sh\n");
        // 77 is the exit status that test harnesses such as Automake's count as skipped rather
        // than failed.
        return 77;
    }
    if (access((kServers + "/ok").c_str(), F_OK) != 0) {
        fprintf(stderr,
                "SKIPPED: no SSH servers in %s; run tests/ssh/fetch-servers.sh (needs "
                "apt-get and Debian's package registry)\n",
                kServers.c_str());
        return 77;
    }
    if (access("/usr/bin/ssh-keygen", X_OK) != 0) {
        fprintf(stderr, "SKIPPED: ssh-keygen (openssh-client) is not installed\n");
        return 77;
    }
    const std::string setup = std::string("bash " YAKV2_SSH_SETUP_SCRIPT " '") + kServers + "'";
    if (system(setup.c_str()) != 0) {
        fprintf(stderr, "the sandbox could not be prepared for the SSH servers\n");
        return 1;
    }
    // Creation defaults must not come from the machine running the tests.
    unsetenv("YAKV2_SSH_USER");
    unsetenv("YAKV2_SSH_PASSWORD");
    unsetenv("SSH_AUTH_SOCK");
    const int rc = RUN_ALL_TESTS();
    // use_server leaves the last server running between tests, so it is stopped here.
    stop_server();
    return rc;
}
