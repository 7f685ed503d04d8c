// SPDX-License-Identifier: MIT
#include "yak_session.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <chrono>

#include "be_bytes.h"

namespace yakv2_tools
{

Session::Wait Session::wait(int timeout_ms)
{
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {peer_.stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        const int rc = poll(fds, 2, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || fds[1].revents)
            return Wait::stopped;
        if (rc == 0)
            return Wait::closed;
        return Wait::data;
    }
}

// The configured wait before an answer; false when the peer stops meanwhile.
bool Session::delay()
{
    if (peer_.options_.delay_ms <= 0)
        return true;
    struct pollfd stop = {peer_.stop_pipe_[0], POLLIN, 0};
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(peer_.options_.delay_ms);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        const int rc = poll(&stop, 1, static_cast<int>(left.count()));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return false;
    }
}

// Waits until the socket is ready for `events`; false once the peer stops
// (or the wait fails).
bool Session::ready(short events)
{
    struct pollfd fds[2] = {{fd_, events, 0}, {peer_.stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        const int rc = poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0 && !fds[1].revents;
    }
}

// Moves all `n` bytes. A receive waits for data first, so that a stop is
// seen between packets; a send waits only when the client's buffers are
// full (a client that does not read), and never past the stop.
bool Session::transfer(uint8_t *p, size_t n, bool sending)
{
    while (n > 0) {
        if (!sending && !ready(POLLIN))
            return false;
        const ssize_t r =
            sending ? send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(fd_, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (sending && errno != EINTR && !ready(POLLOUT))
                return false;
            continue;
        }
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool Session::read_exact(uint8_t *p, size_t n)
{
    return transfer(p, n, false);
}

bool Session::write_all(const uint8_t *p, size_t n)
{
    return transfer(const_cast<uint8_t *>(p), n, true);
}

void Session::run()
{
    if (peer_.options_.random_token) {
        token_.resize(32);
        size_t got = 0;
        while (got < token_.size()) {
            const ssize_t n = getrandom(token_.data() + got, token_.size() - got, 0);
            if (n < 0 && errno != EINTR)
                return; // no token is better than a predictable one
            if (n > 0)
                got += static_cast<size_t>(n);
        }
    }
    std::vector<uint8_t> pkt;
    pkt.reserve(YAK_PACKET_SIZE);
    for (;;) {
        uint8_t head[YAK_CTRL_HDR_SIZE];
        if (!read_exact(head, YAK_CTRL_PACKET_SIZE))
            return;
        if (head[2] != YAK_CODE_BUSINESS) {
            if (!on_control(head[2], head[1]))
                return;
            continue;
        }
        if (!read_exact(head + 4, YAK_CTRL_HDR_SIZE - 4))
            return;
        const uint16_t size = get_be16(head + 4);
        if (size > YAK_MAX_PACKET_BODY)
            return;
        pkt.assign(head, head + YAK_CTRL_HDR_SIZE);
        pkt.resize(YAK_CTRL_HDR_SIZE + size);
        if (!read_exact(pkt.data() + YAK_CTRL_HDR_SIZE, size))
            return;
        if (!on_business(pkt))
            return;
    }
}

bool Session::on_control(uint8_t code, uint8_t minor)
{
    {
        std::lock_guard<std::mutex> lock(peer_.mu_);
        peer_.controls_.push_back(code);
    }
    if (code == YAK_CODE_DISASSOC)
        return false;
    if (code != YAK_CODE_ASSOC_REQUEST)
        return true; // the client's confirmation
    uint8_t answer[4] = {1, minor, YAK_CODE_ASSOC_RESPONSE, 0};
    Fault f;
    {
        std::lock_guard<std::mutex> lock(peer_.mu_);
        f = peer_.fault_;
        if ((f.kind == FaultKind::assoc_code || f.kind == FaultKind::assoc_version) &&
            !peer_.fault_sticky_)
            peer_.fault_ = Fault();
    }
    if (f.kind == FaultKind::assoc_code)
        answer[2] = static_cast<uint8_t>(f.value);
    if (f.kind == FaultKind::assoc_version) {
        answer[0] = static_cast<uint8_t>(f.value >> 8);
        answer[1] = static_cast<uint8_t>(f.value);
    }
    return delay() && write_all(answer, sizeof(answer));
}

bool Session::on_business(std::vector<uint8_t> &pkt)
{
    PacketSeen seen;
    const uint8_t *payload = nullptr;
    if (!yak_decode_business(pkt, seen, payload))
        return false;
    if (get_be32(&pkt[12]) != yak_packet_crc(pkt)) {
        std::lock_guard<std::mutex> lock(peer_.mu_);
        peer_.bad_packets_++;
        return false;
    }
    if (seen.ver == YAK_BUSINESS_VER_V10)
        return on_v10(seen, payload);
    if (seen.flags == YAK_FLAG_PUSH)
        return on_push(seen, payload);
    if (seen.flags == YAK_FLAG_PULL)
        return on_pull(seen);
    return false;
}

void Session::record(const PacketSeen &seen, bool new_request, const uint8_t *payload)
{
    std::lock_guard<std::mutex> lock(peer_.mu_);
    if (!peer_.options_.record)
        return;
    if (new_request) {
        peer_.requests_.emplace_back();
        record_ = peer_.requests_.size() - 1;
        RequestSeen &r = peer_.requests_[record_];
        r.request.ver = seen.ver;
        r.request.type = seen.header[16];
        r.request.opcode = seen.opcode;
        r.request.tid = seen.tid;
    }
    if (record_ >= peer_.requests_.size())
        return; // cleared meanwhile
    RequestSeen &r = peer_.requests_[record_];
    r.packets.push_back(seen);
    if (payload)
        r.request.payload.insert(r.request.payload.end(), payload, payload + seen.payload_len);
}

bool Session::take_reply_fault(Fault &out)
{
    std::lock_guard<std::mutex> lock(peer_.mu_);
    const Fault &f = peer_.fault_;
    if (f.kind == FaultKind::none || f.kind == FaultKind::assoc_code ||
        f.kind == FaultKind::assoc_version)
        return false;
    if ((f.opcode >= 0 && f.opcode != req_.opcode) || f.packet != replies_)
        return false;
    out = f;
    if (!peer_.fault_sticky_)
        peer_.fault_ = Fault();
    return true;
}

// The token request is the peer's own; everything else goes to the handler,
// called without the lock so that it may take its time.
Answer Session::answer()
{
    Handler handler;
    Answer a;
    {
        std::lock_guard<std::mutex> lock(peer_.mu_);
        handler = peer_.options_.handler;
        a.payload = token_.empty() ? peer_.options_.token : token_;
    }
    if (req_.opcode != 1)
        a = handler ? handler(req_) : Answer();
    if (peer_.options_.on_request)
        peer_.options_.on_request(req_, a);
    return a;
}

void Session::finish_record(bool checksum_ok)
{
    std::lock_guard<std::mutex> lock(peer_.mu_);
    if (peer_.options_.record && record_ < peer_.requests_.size()) {
        peer_.requests_[record_].complete = true;
        peer_.requests_[record_].checksum_ok = checksum_ok;
        peer_.requests_[record_].reply_size = reply_.size();
    }
}

bool Session::on_v10(const PacketSeen &seen, const uint8_t *payload)
{
    req_ = Request();
    req_.ver = seen.ver;
    req_.type = seen.header[16];
    req_.opcode = seen.opcode;
    req_.tid = seen.tid;
    req_.payload.assign(payload, payload + seen.payload_len);
    record(seen, true, payload);
    replies_ = 0;
    const Answer a = answer();
    reply_ = a.payload;
    finish_record(true);
    constexpr size_t kMax = YAK_MAX_PACKET_BODY - YAK_BUSINESS_HDR_V1_SIZE;
    YakOutPacket o;
    o.ver = YAK_BUSINESS_VER_V10;
    o.type = req_.type;
    o.opcode = req_.opcode;
    o.tid = req_.tid;
    if (a.error_code != 0)
        o.business_error = a.error_code;
    else if (reply_.size() > kMax)
        o.business_error = kReplyTooLarge;
    else {
        o.payload = reply_.data();
        o.payload_len = reply_.size();
    }
    return send_business(o);
}

bool Session::on_push(const PacketSeen &seen, const uint8_t *payload)
{
    const bool fresh = !active_ || seen.tid != req_.tid || reply_ready_;
    if (fresh) {
        active_ = true;
        req_ = Request();
        req_.ver = seen.ver;
        req_.type = seen.header[16];
        req_.opcode = seen.opcode;
        req_.tid = seen.tid;
        total_ = seen.total_size;
        crc_ = seen.checksum;
        reply_ready_ = false;
        reply_.clear();
        replies_ = 0;
    }
    record(seen, fresh, payload);
    YakOutPacket o;
    o.type = req_.type;
    o.opcode = req_.opcode;
    o.tid = req_.tid;
    // A chunk out of place: refuse the transaction.
    if (seen.cursor != req_.payload.size() || seen.total_size != total_) {
        o.business_error = kChunkOutOfPlace;
        active_ = false;
        return send_business(o);
    }
    req_.payload.insert(req_.payload.end(), payload, payload + seen.payload_len);
    const uint32_t have = static_cast<uint32_t>(req_.payload.size());
    if (have < total_) {
        o.flags = YAK_FLAG_PUSH_REPLY;
        o.cursor = have;
        return send_business(o);
    }
    const bool crc_ok = crc32_of(req_.payload.data(), req_.payload.size()) == crc_;
    const Answer a = answer();
    reply_ = a.payload;
    reply_crc_ = crc32_of(reply_.data(), reply_.size());
    reply_ready_ = true;
    finish_record(crc_ok);
    bool push_last;
    {
        std::lock_guard<std::mutex> lock(peer_.mu_);
        push_last = peer_.options_.ack_last_with_push;
    }
    if (!crc_ok || a.error_code != 0) {
        o.business_error = crc_ok ? a.error_code : kRequestChecksum;
        active_ = false;
        return send_business(o);
    }
    if (push_last) {
        o.flags = YAK_FLAG_PUSH_REPLY;
        o.cursor = have;
        return send_business(o);
    }
    return send_chunk(0, YAK_FLAG_PULL_REPLY);
}

bool Session::on_pull(const PacketSeen &seen)
{
    record(seen, false, nullptr);
    if (!active_ || !reply_ready_ || seen.tid != req_.tid) {
        YakOutPacket o;
        o.tid = seen.tid;
        o.business_error = kNoReplyToPull;
        return send_business(o);
    }
    return send_chunk(seen.cursor, YAK_FLAG_PULL_REPLY);
}

bool Session::send_chunk(uint32_t at, uint8_t flags)
{
    YakOutPacket o;
    o.type = req_.type;
    o.opcode = req_.opcode;
    o.tid = req_.tid;
    o.flags = flags;
    o.checksum = reply_crc_;
    o.total_size = static_cast<uint32_t>(reply_.size());
    o.cursor = at;
    if (at <= reply_.size()) {
        const size_t left = reply_.size() - at;
        o.payload = reply_.data() + at;
        o.payload_len = left < YAK_MAX_PAYLOAD ? left : YAK_MAX_PAYLOAD;
    } else {
        o.business_error = kPullBeyondReply;
    }
    return send_business(o);
}

bool Session::send_business(const YakOutPacket &o)
{
    if (!delay())
        return false;
    Fault f;
    const bool faulty = take_reply_fault(f);
    replies_++;
    const BentPacket bent = bend_packet(faulty ? &f : nullptr, o);
    if (!write_all(bent.bytes.data(), bent.bytes.size()))
        return false;
    switch (bent.then) {
    case BentPacket::Then::close:
        return false;
    case BentPacket::Then::stall:
        wait(bent.stall_ms);
        return true;
    case BentPacket::Then::go_on:
        break;
    }
    return true;
}

} // namespace yakv2_tools
