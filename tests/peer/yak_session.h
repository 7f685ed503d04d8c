// SPDX-License-Identifier: MIT
// One connection of the reference YAK peer, served on its own thread until
// disassociation, end of stream or the peer's stop: association, the token,
// YAKv1.0 requests, YAKv1.1 pushes and pulls, each answer bent by an armed
// fault. Internal to the peer (a friend of Peer).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "yak_peer.h"

namespace yakv2_tools
{

class Session
{
  public:
    Session(Peer &peer, int fd) : peer_(peer), fd_(fd) {}
    void run();

  private:
    enum class Wait { data, closed, stopped };
    Wait wait(int timeout_ms);
    bool delay();
    bool ready(short events);
    bool transfer(uint8_t *p, size_t n, bool sending);
    bool read_exact(uint8_t *p, size_t n);
    bool write_all(const uint8_t *p, size_t n);
    bool take_reply_fault(Fault &out);
    bool on_control(uint8_t code, uint8_t minor);
    bool on_business(std::vector<uint8_t> &pkt);
    bool on_v10(const PacketSeen &seen, const uint8_t *payload);
    bool on_push(const PacketSeen &seen, const uint8_t *payload);
    bool on_pull(const PacketSeen &seen);
    bool send_chunk(uint32_t at, uint8_t flags);
    bool send_business(const YakOutPacket &o);
    void record(const PacketSeen &seen, bool new_request, const uint8_t *payload);
    void finish_record(bool checksum_ok);
    Answer answer();

    Peer &peer_;
    int fd_;
    // The YAKv1.1 transaction under way.
    bool active_ = false;
    Request req_;
    uint32_t total_ = 0;
    uint32_t crc_ = 0;
    bool reply_ready_ = false;
    Reply reply_;
    uint32_t reply_crc_ = 0;
    int replies_ = 0; // reply packets sent in this transaction
    size_t record_ = 0;
    std::vector<uint8_t> token_; // this connection's own, when random
};

} // namespace yakv2_tools
