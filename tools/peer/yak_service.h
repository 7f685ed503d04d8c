// SPDX-License-Identifier: MIT
// yak-peer's service on the library's YakServer: the replies it gives
// (--echo, --dir, --size) through the request handlers, and its faults and
// delays through the server's packet hook, which bends each packet about to
// leave in its wire bytes.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <yakv2/yak/server.h>

#include "yak_fault_names.h"

namespace yakv2_tools
{

struct HeldRequest;

struct YakServiceOptions {
    enum class Reply { echo, dir, size } reply = Reply::echo;
    std::string dir;            // Reply::dir: opcode N answered with DIR/N
    std::vector<uint8_t> fixed; // Reply::size: these bytes
    FaultKind fault = FaultKind::none;
    uint32_t fault_value = 0;
    bool ack_last_with_push = false;
    int delay_ms = 0;
    bool print = true; // one line per request on standard output
};

// The business error code of --dir without a file for the opcode.
constexpr uint8_t kNoSuchReply = 0x10;

class YakService
{
  public:
    explicit YakService(YakServiceOptions options) : options_(std::move(options)) {}
    YakService(const YakService &) = delete;
    YakService &operator=(const YakService &) = delete;
    // Listens; false (errno set) when it cannot.
    bool start(const char *host, const char *port);
    ~YakService();
    YakServer *server() const { return server_; }
    // An association has been seen (for --once).
    bool served() const { return served_; }

  private:
    static ClientSink *on_sink(void *user, YakServerRequest *req);
    static void on_request(void *user, YakServerRequest *req);
    static void on_done(void *user, YakServerRequest *req, int result);
    static int on_packet(void *user, YakServerPacket *packet);
    int bend(YakServerPacket *p);

    YakServiceOptions options_;
    YakServer *server_ = nullptr;
    bool served_ = false;
    // Per association, the answer packet index a PUSH reply stood in for
    // (--ack-last-with-push), so the chunk it holds back goes at the pull.
    std::map<uint32_t, std::pair<uint16_t, unsigned>> pushed_;
    // Records of requests that are over, for the next ones.
    std::vector<HeldRequest *> spare_;
};

// The line per request: time, dialect, type, opcode, sizes or error code.
void print_request_line(int version, unsigned type, unsigned opcode, uint32_t in,
                        const char *result);

} // namespace yakv2_tools
