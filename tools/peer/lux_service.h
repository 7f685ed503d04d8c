// SPDX-License-Identifier: MIT
// lux-peer's service on the library's LuxResponder: the reply it gives
// (--echo, --reply, --error-code), its --delay as late answers, and its
// faults through the responder's packet hook, which bends each reply
// datagram about to leave in its bytes.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <yakv2/lux/server.h>

namespace yakv2_tools
{

// How every reply is spoiled.
struct LuxServiceFault {
    std::optional<uint16_t> opcode;
    std::optional<uint16_t> size; // a size field disagreeing with the payload
    bool bad_checksum = false;
    uint32_t length = 0; // when non-zero, exactly this many bytes are sent
    bool silent = false;
    bool twice = false;
    // Sent from the address the route prefers, not the one the request
    // was sent to (as a socket on 0.0.0.0 does without IP_PKTINFO).
    bool route_source = false;
};

struct LuxServiceOptions {
    std::optional<std::vector<uint8_t>> reply; // else the request's payload
    uint8_t error_code = 0;
    std::chrono::milliseconds delay{0};
    LuxServiceFault fault;
    bool print = true;
};

class LuxService
{
  public:
    explicit LuxService(LuxServiceOptions options) : options_(std::move(options)) {}
    LuxService(const LuxService &) = delete;
    LuxService &operator=(const LuxService &) = delete;
    ~LuxService();
    // Binds `host` and, when not empty, `broadcast` (answered from `host`);
    // false after the library's error line.
    bool start(const std::string &host, const std::string &port, const std::string &broadcast);
    // The descriptors to watch (one or two), then the steps.
    int pollfds(struct pollfd *fds) const;
    void step(const struct pollfd *fds, int n);
    // Milliseconds to the next late reply, -1 without one.
    int next_ms() const;
    // Sends the late replies whose time has come.
    void answer_due();

  private:
    struct Late {
        std::chrono::steady_clock::time_point due;
        LuxResponderRequest *req;
        std::vector<uint8_t> payload;
    };
    static void on_request(void *user, LuxResponderRequest *req);
    static int on_packet(void *user, LuxResponderPacket *packet);
    void answer(LuxResponderRequest *req, const std::vector<uint8_t> &payload);

    LuxServiceOptions options_;
    LuxResponder *unicast_ = nullptr;
    LuxResponder *broadcast_ = nullptr;
    struct in_addr host_ = {};
    std::deque<Late> late_; // in the order they are due
};

} // namespace yakv2_tools
