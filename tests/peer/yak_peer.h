// SPDX-License-Identifier: MIT
// A reference YAK peer: a small TCP server speaking both dialects, for tests,
// benchmarks and the yak-peer program. It associates, hands out a token (opcode 1), takes YAKv1.0
// requests and chunked YAKv1.1 pushes, serves the reply in pulls and ends on
// disassociation. Replies come from a handler. One armed fault at a time
// bends a chosen reply packet, so that every refusal of a client can be
// shown. Everything the client sent is recorded.
//
//   yakv2_tools::Peer peer;               // 127.0.0.1:20002, echo
//   peer.start();                         // serves on a background thread
//   ... run a client ...
//   peer.requests();                      // what it saw
//   peer.stop();                          // or let the destructor do it
//
// Each connection is served on its own thread; the peer never touches the
// library's logging.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pattern.h"
#include "yak_faults.h"

namespace yakv2_tools
{

// One whole request as the peer received it.
struct Request {
    uint8_t ver = 0; // business header version: 1 (YAKv1.0) or 2 (YAKv1.1)
    uint8_t type = 0;
    uint16_t opcode = 0;
    uint16_t tid = 0;
    std::vector<uint8_t> payload;
};

using Reply = std::vector<uint8_t>;

// What a handler answers: the reply bytes, or a business error code in the
// reply's header (and no bytes). A handler may simply return a Reply.
struct Answer {
    Answer(Reply bytes = Reply()) : payload(std::move(bytes)) {}
    static Answer error(uint8_t code)
    {
        Answer a;
        a.error_code = code;
        return a;
    }
    Reply payload;
    uint8_t error_code = 0;
};
using Handler = std::function<Answer(const Request &)>;

Handler echo();
Handler reply_of_size(size_t size, uint32_t seed = 2);
// The file's bytes as they are when the request arrives (empty if unreadable).
Handler reply_file(const std::string &path);
// Opcode N is answered with the bytes of DIR/N (N in decimal), read when the
// request arrives; without such a regular file, with error code kNoSuchReply.
Handler reply_from_dir(const std::string &dir);

// The business error codes the peer answers with on its own account.
constexpr uint8_t kNoSuchReply = 0x10;     // reply_from_dir: no file for the opcode
constexpr uint8_t kReplyTooLarge = 0x11;   // a YAKv1.0 reply that one packet cannot carry
constexpr uint8_t kChunkOutOfPlace = 0x21; // a push whose cursor or total size is not the
                                           // transaction's
constexpr uint8_t kRequestChecksum = 0x22; // a request payload unlike its announced CRC-32
constexpr uint8_t kNoReplyToPull = 0x23;   // a pull outside a transaction with a reply
constexpr uint8_t kPullBeyondReply = 0x24; // a pull whose cursor is past the reply

struct RequestSeen {
    Request request;
    std::vector<PacketSeen> packets; // its pushes and pulls, in order
    bool complete = false;           // all announced bytes arrived
    bool checksum_ok = false;        // YAKv1.1: announced CRC-32 matched the payload
    size_t reply_size = 0;
};

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "20002"; // "0" picks a free port, see Peer::port()
    Handler handler = echo();
    std::vector<uint8_t> token = pattern(32, 0x70);
    bool random_token = false;       // 32 fresh random bytes per connection instead
    bool ack_last_with_push = false; // answer the last chunk with a PUSH reply
    bool record = true;              // keep RequestSeen records
    // Each packet the peer answers with (association answers and business
    // replies) waits this long first. Only its own session waits.
    int delay_ms = 0;
    // Told about every request once its reply is known (the token request
    // included), from the connection's thread.
    std::function<void(const Request &, const Answer &)> on_request;
};

class Peer
{
  public:
    explicit Peer(Options options = Options());
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Binds and listens, then serves on a background thread. False (errno
    // set) when the address cannot be bound.
    bool start();
    // Stops serving: every connection is closed and every thread joined.
    void stop();
    uint16_t port() const { return port_; }

    // Arms a fault. A sticky one is never used up: it bends the matching
    // reply packet of every request (or every association).
    void set_fault(const Fault &fault, bool sticky = false);
    void set_handler(Handler handler);
    void set_token(std::vector<uint8_t> token);
    void set_ack_last_with_push(bool on);

    std::vector<RequestSeen> requests();
    std::vector<uint8_t> controls(); // control codes received, in order
    int connections();               // accepted so far
    int bad_packets();               // business packets with a wrong CRC-32
    // Waits until no connection is open any more.
    bool wait_idle(int timeout_ms = 5000);
    void clear();

  private:
    struct Conn;
    friend class Session;
    void accept_loop();
    void reap(bool all);

    Options options_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::list<std::unique_ptr<Conn>> conns_;

    std::mutex mu_;
    std::condition_variable idle_cv_;
    Fault fault_;
    bool fault_sticky_ = false;
    std::vector<RequestSeen> requests_;
    std::vector<uint8_t> controls_;
    int connections_ = 0;
    int open_ = 0;
    int bad_packets_ = 0;
};

} // namespace yakv2_tools

// The name the tests know the peer by.
namespace yak_peer = yakv2_tools;
