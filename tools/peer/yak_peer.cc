#include "yak_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "yakv2/checksum.h"
#include "yakv2/yak/yak.h"

namespace yak_peer
{

namespace
{

// The peer parses and builds the wire bytes itself rather than through the
// client's helpers, so that a byte-order slip in one is not mirrored in the
// other.
uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t crc_of(const uint8_t *p, size_t n)
{
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

// CRC-32 of a whole packet with the placeholder (little-endian) in its field.
uint32_t packet_crc(std::vector<uint8_t> &pkt, bool placeholder = true)
{
    uint8_t saved[4];
    memcpy(saved, &pkt[12], 4);
    const uint32_t ph = placeholder ? CHECKSUM_PLACEHOLDER : 0;
    for (int i = 0; i < 4; i++)
        pkt[12 + i] = static_cast<uint8_t>(ph >> (8 * i));
    const uint32_t crc = crc_of(pkt.data(), pkt.size());
    memcpy(&pkt[12], saved, 4);
    return crc;
}

// The business packet the peer is about to send, in fields.
struct Out {
    uint8_t ver = YAK_BUSINESS_VER_V11;
    uint8_t type = 0;
    uint16_t opcode = 0;
    uint8_t flags = 0;
    uint8_t mgmt_error = 0;
    uint8_t business_error = 0;
    uint16_t tid = 0;
    uint32_t checksum = 0;
    uint32_t total_size = 0;
    uint32_t cursor = 0;
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
    size_t extra = 0; // filler bytes after the payload
};

std::vector<uint8_t> encode(const Out &o, bool placeholder)
{
    const size_t hdr =
        o.ver == YAK_BUSINESS_VER_V10 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE;
    std::vector<uint8_t> pkt(YAK_CTRL_HDR_SIZE + hdr, 0);
    pkt[0] = 1;
    pkt[1] = o.ver == YAK_BUSINESS_VER_V10 ? 0 : 1;
    pkt[2] = YAK_CODE_BUSINESS;
    put16(&pkt[4], static_cast<uint16_t>(hdr + o.payload_len + o.extra));
    pkt[7] = o.mgmt_error;
    pkt[16] = o.type;
    pkt[17] = o.ver;
    pkt[18] = static_cast<uint8_t>(o.opcode);
    pkt[19] = static_cast<uint8_t>(o.opcode >> 8);
    pkt[20] = o.flags;
    pkt[21] = o.business_error;
    put16(&pkt[22], o.tid);
    if (hdr == YAK_BUSINESS_HDR_SIZE) {
        put32(&pkt[24], o.checksum);
        put32(&pkt[28], o.total_size);
        put32(&pkt[32], o.cursor);
    }
    pkt.insert(pkt.end(), o.payload, o.payload + o.payload_len);
    pkt.insert(pkt.end(), o.extra, 'X');
    put32(&pkt[12], packet_crc(pkt, placeholder));
    return pkt;
}

} // namespace

// Provides ready-made reply handlers and runs the TCP server that uses them. start() opens the
// listening socket and a stop pipe, then launches the acceptor thread, which gives each connection
// a Session on a thread of its own. stop() wakes the acceptor through the pipe, joins it, and then
// joins the connection threads. The armed fault, the records and the counters are shared between
// threads under mu_. The connection list needs no lock, because stop() touches it only after the
// acceptor has ended.
std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so bits 16 to 23 are used.
        // Each byte depends only on seed and position: a shorter pattern is the beginning of a
        // longer one with the same seed.
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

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
        // stat() follows symbolic links, so a link to a regular file is served, while a directory
        // gets the error.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Answer::error(kNoSuchReply);
        return Answer(read_whole(path));
    };
}

namespace
{

struct FaultName {
    const char *name;
    FaultKind kind;
};

constexpr FaultName kFaultNames[] = {
    {"wrong-tid", FaultKind::wrong_tid},
    {"bad-checksum", FaultKind::bad_checksum},
    {"no-placeholder", FaultKind::no_placeholder},
    {"business-version", FaultKind::business_version},
    {"management-error", FaultKind::management_error},
    {"business-error", FaultKind::business_error},
    {"flags", FaultKind::flags},
    {"ack-cursor", FaultKind::ack_cursor},
    {"total-size", FaultKind::total_size},
    {"empty-chunk", FaultKind::empty_chunk},
    {"reply-cursor", FaultKind::reply_cursor},
    {"extra-bytes", FaultKind::extra_bytes},
    {"reply-checksum", FaultKind::reply_checksum},
    {"size-field", FaultKind::size_field},
    {"close-mid-packet", FaultKind::close_mid_packet},
    {"stall", FaultKind::stall},
    {"control-packet", FaultKind::control_packet},
    {"assoc-code", FaultKind::assoc_code},
    {"assoc-version", FaultKind::assoc_version},
};

} // namespace

bool fault_kind_from_name(const std::string &name, FaultKind &out)
{
    for (const FaultName &f : kFaultNames) {
        if (name == f.name) {
            out = f.kind;
            return true;
        }
    }
    return false;
}

std::vector<std::string> fault_names()
{
    std::vector<std::string> out;
    for (const FaultName &f : kFaultNames)
        out.emplace_back(f.name);
    return out;
}

// The thread sets done as its last step, without mu_, hence the atomic. It tells reap() that a
// join will not hold up the acceptor.
struct Peer::Conn {
    std::thread thread;
    std::atomic<bool> done{false};
};

// One connection, served until disassociation, end of stream or stop.
class Session
{
  public:
    Session(Peer &peer, int fd) : peer_(peer), fd_(fd) {}
    void run();

  private:
    enum class Wait { data, closed, stopped };
    Wait wait(int timeout_ms);
    bool delay();
    bool read_exact(uint8_t *p, size_t n);
    bool write_all(const uint8_t *p, size_t n);
    bool take_reply_fault(Fault &out);
    bool on_control(uint8_t code, uint8_t minor);
    bool on_business(std::vector<uint8_t> &pkt);
    bool on_v10(const PacketSeen &seen, const uint8_t *payload);
    bool on_push(const PacketSeen &seen, const uint8_t *payload);
    bool on_pull(const PacketSeen &seen);
    bool send_chunk(uint32_t at, uint8_t flags);
    bool send_business(Out o);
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
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        const int rc = poll(&stop, 1, static_cast<int>(left.count()));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return false;
    }
}

bool Session::read_exact(uint8_t *p, size_t n)
{
    while (n > 0) {
        if (wait(-1) != Wait::data)
            return false;
        const ssize_t r = recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A client that does not read fills the socket's buffers: the send then
// waits for room or for the peer to stop, never past the stop.
bool Session::write_all(const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd fds[2] = {{fd_, POLLOUT, 0}, {peer_.stop_pipe_[0], POLLIN, 0}};
            const int rc = poll(fds, 2, -1);
            if ((rc < 0 && errno != EINTR) || (rc > 0 && fds[1].revents))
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
        const uint16_t size = get16(head + 4);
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
    memcpy(seen.header, pkt.data(), pkt.size() < 36 ? pkt.size() : 36);
    seen.size = get16(&pkt[4]);
    const uint8_t *b = pkt.data() + YAK_CTRL_HDR_SIZE;
    seen.ver = seen.size >= 2 ? b[1] : 0;
    const size_t hdr =
        seen.ver == YAK_BUSINESS_VER_V10 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE;
    if (seen.size < hdr || (seen.ver != YAK_BUSINESS_VER_V10 && seen.ver != YAK_BUSINESS_VER_V11))
        return false;
    seen.opcode = static_cast<uint16_t>(b[2] | b[3] << 8);
    seen.flags = b[4];
    seen.tid = get16(b + 6);
    if (hdr == YAK_BUSINESS_HDR_SIZE) {
        seen.checksum = get32(b + 8);
        seen.total_size = get32(b + 12);
        seen.cursor = get32(b + 16);
    }
    seen.payload_len = static_cast<uint32_t>(seen.size - hdr);
    const uint8_t *payload = b + hdr;

    if (get32(&pkt[12]) != packet_crc(pkt)) {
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
    Out o;
    o.ver = YAK_BUSINESS_VER_V10;
    o.type = req_.type;
    o.opcode = req_.opcode;
    o.tid = req_.tid;
    if (a.error_code != 0)
        o.business_error = a.error_code;
    else if (reply_.size() > kMax)
        o.business_error = 0x11; // cannot be carried in one packet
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
    Out o;
    o.type = req_.type;
    o.opcode = req_.opcode;
    o.tid = req_.tid;
    // A chunk out of place: refuse the transaction.
    if (seen.cursor != req_.payload.size() || seen.total_size != total_) {
        o.business_error = 0x21;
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
    const bool crc_ok = crc_of(req_.payload.data(), req_.payload.size()) == crc_;
    const Answer a = answer();
    reply_ = a.payload;
    reply_crc_ = crc_of(reply_.data(), reply_.size());
    reply_ready_ = true;
    finish_record(crc_ok);
    bool push_last;
    {
        std::lock_guard<std::mutex> lock(peer_.mu_);
        push_last = peer_.options_.ack_last_with_push;
    }
    if (!crc_ok || a.error_code != 0) {
        // 0x22: the payload does not match its announced CRC-32.
        o.business_error = crc_ok ? a.error_code : 0x22;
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
        Out o;
        o.tid = seen.tid;
        o.business_error = 0x23;
        return send_business(o);
    }
    return send_chunk(seen.cursor, YAK_FLAG_PULL_REPLY);
}

bool Session::send_chunk(uint32_t at, uint8_t flags)
{
    Out o;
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
        o.business_error = 0x24; // a pull beyond the reply
    }
    return send_business(o);
}

bool Session::send_business(Out o)
{
    if (!delay())
        return false;
    Fault f;
    const bool faulty = take_reply_fault(f);
    replies_++;
    bool placeholder = true;
    if (faulty) {
        switch (f.kind) {
        case FaultKind::wrong_tid:
            o.tid = static_cast<uint16_t>(o.tid + (f.value ? f.value : 1));
            break;
        case FaultKind::business_version:
            o.ver = static_cast<uint8_t>(f.value);
            break;
        case FaultKind::management_error:
            o.mgmt_error = static_cast<uint8_t>(f.value);
            break;
        case FaultKind::business_error:
            o.business_error = static_cast<uint8_t>(f.value);
            break;
        case FaultKind::flags:
            o.flags = static_cast<uint8_t>(f.value);
            break;
        case FaultKind::ack_cursor:
            o.cursor -= f.value ? f.value : 1;
            break;
        case FaultKind::total_size:
            o.total_size = f.value;
            break;
        case FaultKind::empty_chunk:
            o.payload_len = 0;
            break;
        case FaultKind::reply_cursor:
            o.cursor = f.value;
            break;
        case FaultKind::extra_bytes:
            o.extra = f.value;
            break;
        case FaultKind::reply_checksum:
            o.checksum += 1;
            break;
        case FaultKind::no_placeholder:
            placeholder = false;
            break;
        default:
            break;
        }
    }
    std::vector<uint8_t> pkt = encode(o, placeholder);
    if (!faulty)
        return write_all(pkt.data(), pkt.size());
    switch (f.kind) {
    case FaultKind::bad_checksum:
        put32(&pkt[12], get32(&pkt[12]) + 1);
        return write_all(pkt.data(), pkt.size());
    case FaultKind::size_field:
        put16(&pkt[4], static_cast<uint16_t>(f.value));
        return write_all(pkt.data(), YAK_CTRL_HDR_SIZE);
    case FaultKind::close_mid_packet: {
        const size_t n = f.value ? f.value : pkt.size() / 2;
        write_all(pkt.data(), n < pkt.size() ? n : pkt.size());
        return false;
    }
    case FaultKind::stall:
        // Ends on time, on stop, or when the client sends or closes.
        wait(f.value ? static_cast<int>(f.value) : -1);
        return true;
    case FaultKind::control_packet: {
        const uint8_t ctrl[4] = {1, pkt[1], static_cast<uint8_t>(f.value), 0};
        return write_all(ctrl, sizeof(ctrl));
    }
    default:
        return write_all(pkt.data(), pkt.size());
    }
}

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
    // Host and port must be numeric, so no name lookup takes place; a host such as "localhost"
    // fails with EINVAL.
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
        // freeaddrinfo() and close() may change errno, which the caller is to read.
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
    // Reads the port back from the socket, since port "0" leaves the choice to the kernel.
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

// Does nothing if the peer was not started or has been stopped already, so the destructor may
// follow an explicit call. The acceptor is joined first, so that no connection is added while the
// rest are reaped.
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

// With all set, this blocks until each remaining session has ended; otherwise it joins only
// threads that are done.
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
        // The 200 ms limit lets finished threads be reaped even when no client connects.
        const int rc = poll(fds, 2, 200);
        if (rc < 0 && errno != EINTR)
            return;
        reap(false);
        // Checked before accepting, so a client still waiting at stop is not taken on.
        if (rc > 0 && fds[1].revents)
            return;
        if (rc <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            // Counted before the thread starts, so its decrement of open_ cannot come first.
            std::lock_guard<std::mutex> lock(mu_);
            connections_++;
            open_++;
        }
        auto conn = std::make_unique<Conn>();
        // The pointer stays good for the thread's whole life: the Conn is on the heap, and reap()
        // erases it only after the join.
        Conn *c = conn.get();
        c->thread = std::thread([this, fd, c] {
            Session(*this, fd).run();
            // The Session is a temporary and is destroyed before this close. The close in turn
            // precedes the drop of open_, so wait_idle() succeeds only once the sockets are
            // closed.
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

// Replaces a fault armed earlier, even one not yet used.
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

// Returns true at once if no connection has been accepted yet, so it is of use only after a client
// has connected. False means the time ran out.
bool Peer::wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return open_ == 0; });
}

// Keeps the connection counts, handler, token and acknowledgement setting. open_ must stay, as
// running connections still decrement it.
void Peer::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
    controls_.clear();
    fault_ = Fault();
    fault_sticky_ = false;
    bad_packets_ = 0;
}

} // namespace yak_peer
