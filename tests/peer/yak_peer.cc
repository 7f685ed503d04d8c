// SPDX-License-Identifier: MIT
#include "yak_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "yak_session.h"

namespace yakv2_tools
{

Handler echo()
{
    return [](const Request &r) { return r.payload; };
}

Handler reply_of_size(size_t size, uint32_t seed)
{
    return [size, seed](const Request &) { return pattern(size, seed); };
}

namespace
{

Reply read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Reply(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

Handler reply_file(const std::string &path)
{
    return [path](const Request &) { return read_whole(path); };
}

Handler reply_from_dir(const std::string &dir)
{
    return [dir](const Request &r) {
        const std::string path = dir + "/" + std::to_string(r.opcode);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Answer::error(kNoSuchReply);
        return Answer(read_whole(path));
    };
}

struct Peer::Conn {
    std::thread thread;
    std::atomic<bool> done{false};
};

Peer::Peer(Options options) : options_(std::move(options)) {}

Peer::~Peer()
{
    stop();
}

bool Peer::start()
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(options_.host.c_str(), options_.port.c_str(), &hints, &ai) != 0) {
        errno = EINVAL;
        return false;
    }
    listen_fd_ = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        bind(listen_fd_, ai->ai_addr, ai->ai_addrlen) < 0 || listen(listen_fd_, 64) < 0) {
        const int saved = errno;
        freeaddrinfo(ai);
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
        errno = saved;
        return false;
    }
    freeaddrinfo(ai);
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    char service[16];
    getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, nullptr, 0, service, sizeof(service),
                NI_NUMERICSERV);
    port_ = static_cast<uint16_t>(atoi(service));
    if (pipe2(stop_pipe_, O_CLOEXEC) < 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void Peer::stop()
{
    if (!acceptor_.joinable())
        return;
    (void)!write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    reap(true);
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    listen_fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
}

void Peer::reap(bool all)
{
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (all || (*it)->done) {
            (*it)->thread.join();
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
}

void Peer::accept_loop()
{
    for (;;) {
        struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        const int rc = poll(fds, 2, 200);
        if (rc < 0 && errno != EINTR)
            return;
        reap(false);
        if (rc > 0 && fds[1].revents)
            return;
        if (rc <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            connections_++;
            open_++;
        }
        auto conn = std::make_unique<Conn>();
        Conn *c = conn.get();
        c->thread = std::thread([this, fd, c] {
            Session(*this, fd).run();
            close(fd);
            {
                std::lock_guard<std::mutex> lock(mu_);
                open_--;
            }
            idle_cv_.notify_all();
            c->done = true;
        });
        conns_.push_back(std::move(conn));
    }
}

void Peer::set_fault(const Fault &fault, bool sticky)
{
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = fault;
    fault_sticky_ = sticky;
}

void Peer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_.handler = std::move(handler);
}

void Peer::set_token(std::vector<uint8_t> token)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_.token = std::move(token);
}

void Peer::set_ack_last_with_push(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_.ack_last_with_push = on;
}

std::vector<RequestSeen> Peer::requests()
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<uint8_t> Peer::controls()
{
    std::lock_guard<std::mutex> lock(mu_);
    return controls_;
}

int Peer::connections()
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

int Peer::bad_packets()
{
    std::lock_guard<std::mutex> lock(mu_);
    return bad_packets_;
}

bool Peer::wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return open_ == 0; });
}

void Peer::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
    controls_.clear();
    fault_ = Fault();
    fault_sticky_ = false;
    bad_packets_ = 0;
}

} // namespace yakv2_tools
