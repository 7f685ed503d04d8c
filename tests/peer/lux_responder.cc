// SPDX-License-Identifier: MIT
#include "lux_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lux_bytes.h"

namespace yakv2_tools
{

namespace
{

// Binds a UDP socket; -1 with `why` set on failure. Only a `shared` one (a
// broadcast address, which several responders may listen on) may take an
// address and port that another socket has.
int bind_udp(const std::string &host, uint16_t port, bool shared, std::string &why)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        why = "not an IPv4 address: " + host;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    const int on = 1;
    if (shared)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        why = "bind " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

std::vector<uint8_t> lux_build_datagram(const LuxReply &reply, const LuxFault &fault)
{
    const size_t payload =
        reply.payload.size() < LUX_MAX_PAYLOAD ? reply.payload.size() : LUX_MAX_PAYLOAD;
    std::vector<uint8_t> out(LUX_HDR_SIZE + payload, 0);
    out[0] = LUX_VERSION;
    put_be16(&out[2], fault.opcode.value_or(reply.opcode));
    put_be16(&out[4], fault.size.value_or(static_cast<uint16_t>(payload)));
    out[7] = fault.error_code.value_or(reply.error_code);
    put_be32(&out[8], fault.opaque8.value_or(reply.opaque8));
    if (payload != 0)
        memcpy(&out[LUX_HDR_SIZE], reply.payload.data(), payload);
    uint32_t crc = lux_datagram_crc(out.data(), out.size());
    if (fault.bad_checksum)
        crc ^= 0x00010000u;
    put_be32(&out[12], crc);
    if (fault.length != 0)
        out.resize(fault.length, 0xA5);
    return out;
}

std::optional<LuxRequest> lux_parse_datagram(const uint8_t *data, size_t len)
{
    if (len < LUX_HDR_SIZE)
        return std::nullopt;
    const size_t kept = len < LUX_PACKET_SIZE ? len : LUX_PACKET_SIZE;
    LuxRequest r;
    bool checksum_ok = false;
    lux_header_parse(data, kept, r.hdr, checksum_ok);
    r.length = len;
    r.payload.assign(data + LUX_HDR_SIZE, data + kept);
    r.valid = len <= LUX_PACKET_SIZE && checksum_ok &&
              len == static_cast<size_t>(LUX_HDR_SIZE + r.hdr.size);
    return r;
}

LuxResponder::LuxResponder(Options options) : options_(std::move(options)), handler_(echo)
{
    fd_ = bind_udp(options_.host, options_.port, false, error_);
    if (fd_ >= 0 && !options_.broadcast.empty())
        broadcast_fd_ = bind_udp(options_.broadcast, options_.port, true, error_);
    if (error_.empty() && !options_.other_host.empty())
        other_fd_ = bind_udp(options_.other_host, 0, false, error_);
    if (error_.empty() && pipe2(stop_, O_CLOEXEC) < 0)
        error_ = std::string("pipe: ") + strerror(errno);
    if (!error_.empty())
        return;
    socklen_t len = sizeof(address_);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address_), &len);
    len = sizeof(other_address_);
    if (other_fd_ >= 0)
        getsockname(other_fd_, reinterpret_cast<sockaddr *>(&other_address_), &len);
    thread_ = std::thread([this] { run(); });
}

LuxResponder::~LuxResponder()
{
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!write(stop_[1], &byte, 1);
        thread_.join();
    }
    close_fd(fd_);
    close_fd(broadcast_fd_);
    close_fd(other_fd_);
    close_fd(stop_[0]);
    close_fd(stop_[1]);
}

void LuxResponder::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

void LuxResponder::push_fault(const LuxFault &fault)
{
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(fault);
}

void LuxResponder::set_fault_every(const LuxFault &fault)
{
    std::lock_guard<std::mutex> lock(mu_);
    every_ = fault;
}

void LuxResponder::set_silent(bool silent)
{
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = silent;
}

std::vector<LuxRequest> LuxResponder::received()
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<LuxRequest> LuxResponder::take()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LuxRequest> out;
    out.swap(received_);
    return out;
}

bool LuxResponder::wait_received(size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

void LuxResponder::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
    faults_.clear();
    every_.reset();
}

LuxReply LuxResponder::echo(const LuxRequest &request)
{
    LuxReply reply;
    reply.opcode = request.hdr.opcode;
    reply.payload = request.payload;
    return reply;
}

void LuxResponder::answer(int fd, const LuxRequest &request)
{
    LuxFault fault;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (silent_)
            return;
        if (!faults_.empty()) {
            fault = faults_.front();
            faults_.pop_front();
        } else if (every_) {
            fault = *every_;
        }
        handler = handler_;
    }
    if (fault.silent)
        return;
    Pending reply{std::chrono::steady_clock::now() + options_.delay,
                  fault.from_other && other_fd_ >= 0 ? other_fd_ : fd, request.from,
                  lux_build_datagram(handler(request), fault)};
    if (fault.twice)
        pending_.push_back(reply);
    pending_.push_back(std::move(reply));
    send_due();
}

void LuxResponder::send_due()
{
    const auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        const Pending &p = pending_.front();
        ssize_t rc;
        do
            rc = sendto(p.fd, p.datagram.data(), p.datagram.size(), 0,
                        reinterpret_cast<const sockaddr *>(&p.to), sizeof(p.to));
        while (rc < 0 && errno == EINTR);
        pending_.pop_front();
    }
}

// Until the next reply is due (rounded up), or for ever.
int LuxResponder::poll_timeout() const
{
    if (pending_.empty())
        return -1;
    const auto left = pending_.front().due - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

void LuxResponder::run()
{
    std::vector<uint8_t> buf(65536);
    for (;;) {
        pollfd fds[3] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}, {broadcast_fd_, POLLIN, 0}};
        const nfds_t count = broadcast_fd_ >= 0 ? 3 : 2;
        if (poll(fds, count, poll_timeout()) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        send_due();
        for (nfds_t i = 1; i < count; ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 0)
                continue;
            std::optional<LuxRequest> request =
                lux_parse_datagram(buf.data(), static_cast<size_t>(n));
            if (!request) {
                request = LuxRequest{};
                request->length = static_cast<size_t>(n);
            }
            request->from = from;
            request->broadcast = i == 2;
            // Recorded before the answer, so a client that has its reply
            // also finds its request here.
            if (options_.record) {
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back(*request);
            }
            cv_.notify_all();
            if (request->valid)
                answer(fd_, *request);
        }
    }
}

} // namespace yakv2_tools
