// SPDX-License-Identifier: MIT
// A LUX responder for tests, benchmarks and the lux-peer program: answers each valid request
// datagram with a reply built by a handler, and can be told to answer wrongly.
//
//   yakv2_tools::LuxResponder r;                      // 127.0.0.1:20002, echo
//   r.push_fault({.opcode = 9});                      // next reply: another opcode
//   ... client exchanges ...
//   r.received()                                      // what arrived, in order
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "yakv2/lux/lux.h"

namespace yakv2_tools
{

struct LuxRequest {
    LUX_HDR hdr{};                // host byte order
    std::vector<uint8_t> payload; // the bytes after the header
    size_t length = 0;            // of the datagram
    bool valid = false;           // checksum and size agree; only valid requests are answered
    bool broadcast = false;       // arrived on the broadcast socket
    sockaddr_in from{};
};

struct LuxReply {
    uint16_t opcode = 0;
    uint8_t error_code = 0;
    uint32_t opaque8 = 0;
    std::vector<uint8_t> payload;
};

// How to spoil one reply. The checksum is computed over the datagram as
// built (header and payload, with any changed fields) before `length` cuts or
// pads it, so a padded datagram still checks over its first bytes.
struct LuxFault {
    std::optional<uint16_t> opcode = std::nullopt;
    std::optional<uint8_t> error_code = std::nullopt;
    std::optional<uint32_t> opaque8 = std::nullopt;
    std::optional<uint16_t> size = std::nullopt; // size field disagreeing with the payload
    bool bad_checksum = false;
    size_t length = 0; // when non-zero, send exactly this many bytes
    bool silent = false;
    bool twice = false;      // send the reply two times
    bool from_other = false; // send from Options::other_host instead
};

// The bytes of a reply datagram, spoiled as the fault says.
std::vector<uint8_t> lux_build_datagram(const LuxReply &reply, const LuxFault &fault = {});

class LuxResponder
{
  public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 20002;
        // Also answer requests sent to this broadcast address (same port).
        std::string broadcast;
        // Source of replies marked from_other (any free port).
        std::string other_host = "127.0.0.3";
        // Keep what arrived for received(); off for long runs.
        bool record = true;
        // How long each reply waits before it is sent. Requests arriving
        // meanwhile are taken and answered on their own time.
        std::chrono::milliseconds delay{0};
    };
    using Handler = std::function<LuxReply(const LuxRequest &)>;

    LuxResponder() : LuxResponder(Options{}) {}
    explicit LuxResponder(Options options);
    ~LuxResponder();
    LuxResponder(const LuxResponder &) = delete;
    LuxResponder &operator=(const LuxResponder &) = delete;

    // Empty when the sockets are bound and the thread runs; otherwise why not.
    const std::string &error() const { return error_; }
    sockaddr_in address() const { return address_; }
    // Where from_other replies come from.
    sockaddr_in other_address() const { return other_address_; }

    // Replaces the echo handler (same opcode, same payload, opaque8 0).
    void set_handler(Handler handler);
    // Spoils the next replies, one fault each, in order.
    void push_fault(const LuxFault &fault);
    // Spoils every reply once the pushed faults are used up.
    void set_fault_every(const LuxFault &fault);
    // Records requests without answering them until resumed.
    void set_silent(bool silent);

    std::vector<LuxRequest> received();
    // Hands over what has arrived and forgets it.
    std::vector<LuxRequest> take();
    bool wait_received(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void clear();

    static LuxReply echo(const LuxRequest &request);

  private:
    // A reply waiting for its time.
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int fd;
        sockaddr_in to;
        std::vector<uint8_t> datagram;
    };
    void run();
    void answer(int fd, const LuxRequest &request);
    void send_due();
    int poll_timeout() const;

    Options options_;
    std::string error_;
    sockaddr_in address_{};
    sockaddr_in other_address_{};
    int fd_ = -1;
    int broadcast_fd_ = -1;
    int other_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;
    Handler handler_;
    std::deque<LuxFault> faults_;
    std::optional<LuxFault> every_;
    bool silent_ = false;
    std::vector<LuxRequest> received_;
    std::deque<Pending> pending_; // in order of their time; the thread's own
    std::thread thread_;
};

// Parses a LUX datagram; nullopt when it is shorter than a header.
std::optional<LuxRequest> lux_parse_datagram(const uint8_t *data, size_t len);

} // namespace yakv2_tools

// The names the tests know the responder by.
namespace yakv2_test
{
using yakv2_tools::lux_build_datagram;
using yakv2_tools::lux_parse_datagram;
using yakv2_tools::LuxFault;
using yakv2_tools::LuxReply;
using yakv2_tools::LuxRequest;
using yakv2_tools::LuxResponder;
} // namespace yakv2_test
