// SPDX-License-Identifier: MIT
// The YAK server's records: the server (server.cc: listening, the loop,
// time-outs, the association count) and one association each
// (server_assoc.cc: the protocol; server_reply.cc: the answers).
//
// An association is a small record (no packet buffer) while it is idle;
// a packet buffer comes from the server's pool when a packet starts to
// arrive or an answer is built, and goes back once it has left, so
// thousands of idle clients cost their records alone and the steady state
// allocates nothing.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>

#include "yakv2/yak/server.h"

namespace yakv2
{

// Packet buffers of the server, kept on a free list once taken.
class PacketPool
{
  public:
    PacketPool() = default;
    PacketPool(const PacketPool &) = delete;
    PacketPool &operator=(const PacketPool &) = delete;
    ~PacketPool();
    // A buffer, or null after an error line when memory is out.
    YAK_PACKET *take();
    void give(YAK_PACKET *pkt);

  private:
    void *free_ = nullptr;
};

struct YakServerAssoc;

// Where an association stands in the protocol.
enum class AssocPhase : uint8_t {
    await_request, // the client's association request
    await_confirm, // the client's confirmation of our response
    ready,         // business packets and the disassociation
};

// Where its request stands.
enum class RequestPhase : uint8_t {
    none,      // between requests
    receiving, // chunks of a YAKv1.1 request are arriving
    handler,   // with the request handler, not answered yet
    replying,  // the answer is being sent or pulled
};

struct YakServerAssoc {
    YakServer *server;
    // The time-out list, oldest deadline first; null ends while not in it.
    YakServerAssoc *older, *newer;
    bool armed;
    int64_t deadline;
    // Every open association; then the list of closed ones, released
    // once nothing can reach them.
    YakServerAssoc *prev_open, *next_open;
    YakServerAssoc *next_closed;

    int fd;
    AssocPhase phase;
    uint8_t version;
    bool want_out;    // the descriptor is watched for POLLOUT (a send under way)
    bool watching;    // the descriptor is watched at all
    bool hangup_only; // watched for the client's leaving alone
    bool close_after_send;
    bool in_handler; // the request handler is running for this association
    bool held;       // the packet leaving waits for the packet hook's delay
    int64_t hold_until;
    YakServerAssoc *next_held; // the held list, soonest first

    // The packet arriving: its first bytes here, then the pool's buffer.
    uint8_t head[YAK_CTRL_HDR_SIZE];
    uint8_t head_have;
    YAK_PACKET *pkt;
    uint32_t pkt_have, pkt_need;
    // Bytes of the client's next packets that came with the end of one (a
    // client may send ahead): in a second buffer of the pool, from
    // `ahead_at` to `ahead_end`, taken before the socket is read again.
    // While there are any the association is on the server's ready list,
    // since no epoll event will tell of them.
    YAK_PACKET *ahead;
    uint16_t ahead_at, ahead_end;
    bool in_ready;
    YakServerAssoc *next_ready;
    // The packet leaving: `out` points into pkt or ctl.
    uint8_t ctl[YAK_CTRL_PACKET_SIZE];
    const uint8_t *out;
    uint32_t out_len, out_sent;
    bool finish_after_send; // the last packet of an answer: the request ends
    uint32_t answers;       // answer packets of this request so far (for the hook)

    // The request.
    RequestPhase rq;
    bool sink_given;
    bool sink_open;
    bool answered;     // a yak_server_reply* call was made for it
    bool own_reply;    // the library's own answer (the token): no handler sees it
    bool notified;     // a handler has seen the request: done is owed
    bool token_sent;   // the first YAKv1.1 request has begun
    int answer_result; // what done gets once the answer has left
    uint32_t req_total, req_crc, req_have, req_running;
    ClientSink *sink;
    // The answer.
    ClientSource *src;
    bool src_open;
    uint8_t reply_error;
    uint32_t reply_total, reply_crc, reply_at;
    ClientSourceBuffer reply_buffer;

    YakServerRequest req;
    struct sockaddr_storage peer;
    uint8_t token[YAK_TOKEN_SIZE];
};

} // namespace yakv2

struct YakServer {
    int listen_fd;
    int epoll_fd;
    int port;
    bool listening; // the listening socket is watched (not while out of descriptors)
    YakServerHandlers handlers;
    void *user;
    uint32_t max_request;
    int max_assocs;
    int timeout; // seconds, 0: none
    int assocs;  // open associations
    uint32_t next_id;
    int in_step; // depth of handlers' calls into a step (refused there)
    volatile sig_atomic_t stop;
    yakv2::YakServerAssoc *oldest, *newest; // the time-out list
    yakv2::YakServerAssoc *open;            // every open association
    yakv2::YakServerAssoc *closed;          // closed, not released yet
    yakv2::YakServerAssoc *held;            // packets the hook holds back, soonest first
    yakv2::YakServerAssoc *ready;           // bytes read ahead, to be taken without an event
    yak_server_packet_fn hook;
    void *hook_user;
    yakv2::PacketPool pool;
};

namespace yakv2
{

// The server's side of an association (server.cc).
void server_watch(YakServerAssoc *a, bool out);
void server_unwatch(YakServerAssoc *a);
void server_watch_hangup(YakServerAssoc *a);
void server_arm(YakServerAssoc *a);
void server_disarm(YakServerAssoc *a);
void server_close_assoc(YakServerAssoc *a);
void server_reap(YakServer *s);

// The protocol of one association (server_assoc.cc).
YakServerAssoc *assoc_new(YakServer *s, int fd, const struct sockaddr *peer, socklen_t len,
                          uint32_t id);
void assoc_readable(YakServerAssoc *a);
void assoc_writable(YakServerAssoc *a);
// Goes on with the bytes read ahead of the associations on the ready list
// that may read now; the others stay on it. Once a step, after its events.
void server_read_ahead(YakServer *s);
// An association on the ready list may read now: the step is due at once.
bool server_ahead_due(const YakServer *s);
// Gives back the bytes read ahead (the association has closed).
void assoc_drop_ahead(YakServerAssoc *a);
// Sends what is in a->out; false when the association had to be closed.
bool assoc_flush(YakServerAssoc *a);
// Ends what the association's request holds (sink, source) without an
// answer; the done handler runs with -1 when the request reached a handler.
void assoc_drop_request(YakServerAssoc *a);
// Gives back the packet buffer when nothing in it is still needed.
void assoc_release_packet(YakServerAssoc *a);

// The packet hook (server_hook.cc). Shows the packet in a->out to the hook
// (`answer`: one of the request's answers, else a control packet) and
// applies what it says to a->out; the verdict, and in `delay_ms` how long
// the packet is to wait.
int assoc_hook(YakServerAssoc *a, bool answer, int *delay_ms);
// Sends a->out now (assoc_flush) or, with a delay, once it has passed;
// false when the association had to be closed.
bool assoc_send(YakServerAssoc *a, int delay_ms);
// Sends the held packets whose time has come.
void server_release_held(YakServer *s);
// Takes an association out of the held list.
void server_unhold(YakServerAssoc *a);
// Milliseconds to the first held packet's time, -1 without one.
int64_t server_held_due(const YakServer *s);

// The answers (server_reply.cc).
void assoc_start_answer(YakServerAssoc *a);
void assoc_answer_error(YakServerAssoc *a, uint8_t code);
void assoc_answer_push(YakServerAssoc *a);
void assoc_pull(YakServerAssoc *a, uint16_t tid, uint32_t cursor);
void assoc_request_over(YakServerAssoc *a, int result);

} // namespace yakv2
