// SPDX-License-Identifier: MIT
#include "yak_service.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <yakv2/checksum.h>

#include "be_bytes.h"

namespace yakv2_tools
{

namespace
{

// The first room of an echo's payload; past the largest room kept, a
// request's record is not kept for the next one.
constexpr size_t kFirstRoom = size_t{64} << 10;
constexpr size_t kKeptRoom = 64u << 20;
// Records kept for the next requests, as many as were in flight at once up
// to this.
constexpr size_t kKeptRecords = 16;

// A request's payload in memory that grows with what arrives, never with
// what a client announces. Its room doubles (realloc, which moves a large
// block's pages rather than copying them) and nothing in it is cleared:
// every byte up to the request's size is written by a chunk before the
// reply is read from it.
struct GrowingSink {
    ClientSink base = {};
    uint8_t *bytes = nullptr;
    size_t room = 0;
};

int grow_write(ClientSink *snk, const void *data, int offset, int len)
{
    if (len <= 0)
        return 0;
    GrowingSink *g = reinterpret_cast<GrowingSink *>(snk);
    const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(len);
    if (end > g->room) {
        size_t room = g->room ? g->room : kFirstRoom;
        while (room < end)
            room = room > SIZE_MAX / 2 ? end : room * 2;
        void *grown = realloc(g->bytes, room);
        if (!grown && room > end)
            grown = realloc(g->bytes, room = end);
        if (!grown)
            return -1; // the request is refused, the peer goes on
        g->bytes = static_cast<uint8_t *>(grown);
        g->room = room;
    }
    memcpy(g->bytes + offset, data, static_cast<size_t>(len));
    return 0;
}

// The packet's CRC-32 into its checksum field, computed with the
// placeholder (least significant byte first) or zeros there.
void seal(uint8_t *b, uint32_t len, bool placeholder)
{
    const uint32_t ph = placeholder ? CHECKSUM_PLACEHOLDER : 0;
    for (int i = 0; i < 4; i++)
        b[12 + i] = static_cast<uint8_t>(ph >> (8 * i));
    put_be32(b + 12, static_cast<uint32_t>(crc32(0L, b, len)));
}

} // namespace

// What one request holds until it is over: where its payload goes and where
// its reply comes from. Kept for the next request with the room its payload
// has grown to, so that a peer echoing large requests does not fault in
// fresh pages for each.
struct HeldRequest {
    GrowingSink memory;
    ClientSink dummy = {};
    ClientSourceFile file = {};
    std::string path;
    HeldRequest() = default;
    HeldRequest(const HeldRequest &) = delete;
    HeldRequest &operator=(const HeldRequest &) = delete;
    ~HeldRequest() { free(memory.bytes); }
};

void print_request_line(int version, unsigned type, unsigned opcode, uint32_t in,
                        const char *result)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    char when[16];
    (void)strftime(when, sizeof(when), "%H:%M:%S", &tm);
    printf("%s.%03ld %s type %u opcode 0x%04x%s in %u %s\n", when, now.tv_nsec / 1000000,
           version == YAK_VERSION_1_0 ? "YAKv1.0" : "YAKv1.1", type, opcode,
           opcode == 1 ? " (token)" : "", in, result);
    (void)fflush(stdout);
}

bool YakService::start(const char *host, const char *port)
{
    const YakServerHandlers handlers = {on_sink, on_request, on_done};
    server_ = yak_server_new(host, port, &handlers, this);
    if (!server_)
        return false;
    // A peer for tests waits for its clients as long as they like, as many
    // as come, whatever they send.
    yak_server_set_timeout(server_, 0);
    yak_server_set_max_associations(server_, 1 << 20);
    yak_server_set_max_request(server_, INT32_MAX);
    yak_server_set_packet_hook(server_, on_packet, this);
    return true;
}

YakService::~YakService()
{
    // Requests still open end in here, and their records come back.
    yak_server_free(server_);
    for (HeldRequest *h : spare_)
        delete h;
}

ClientSink *YakService::on_sink(void *user, YakServerRequest *req)
{
    YakService *self = static_cast<YakService *>(user);
    HeldRequest *h;
    if (self->spare_.empty()) {
        h = new HeldRequest;
    } else {
        h = self->spare_.back();
        self->spare_.pop_back();
    }
    req->data = h;
    if (self->options_.reply != YakServiceOptions::Reply::echo) {
        client_sink_dummy_init(&h->dummy);
        return &h->dummy;
    }
    h->memory.base.write = grow_write;
    return &h->memory.base;
}

void YakService::on_request(void *user, YakServerRequest *req)
{
    const YakService *self = static_cast<YakService *>(user);
    HeldRequest *h = static_cast<HeldRequest *>(req->data);
    char result[32];
    uint32_t out = 0;
    bool error = false;
    switch (self->options_.reply) {
    case YakServiceOptions::Reply::echo:
        out = req->size;
        yak_server_reply_buffer(req, h->memory.bytes, req->size);
        break;
    case YakServiceOptions::Reply::size:
        out = static_cast<uint32_t>(self->options_.fixed.size());
        yak_server_reply_buffer(req, self->options_.fixed.data(), out);
        break;
    case YakServiceOptions::Reply::dir: {
        h->path = self->options_.dir + "/" + std::to_string(req->opcode);
        struct stat st;
        if (stat(h->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = true;
            yak_server_reply_error(req, kNoSuchReply);
            break;
        }
        out = static_cast<uint32_t>(st.st_size);
        client_source_file_init(&h->file, h->path.c_str());
        yak_server_reply(req, &h->file.base);
        break;
    }
    }
    if (!self->options_.print)
        return;
    if (error)
        (void)snprintf(result, sizeof(result), "error 0x%02x", kNoSuchReply);
    else
        (void)snprintf(result, sizeof(result), "out %u", out);
    print_request_line(req->version, req->business_type, req->opcode, req->size, result);
}

void YakService::on_done(void *user, YakServerRequest *req, int)
{
    YakService *self = static_cast<YakService *>(user);
    HeldRequest *h = static_cast<HeldRequest *>(req->data);
    if (!h)
        return;
    req->data = nullptr;
    if (h->memory.room > kKeptRoom || self->spare_.size() >= kKeptRecords) {
        delete h;
        return;
    }
    h->path.clear();
    self->spare_.push_back(h);
}

int YakService::on_packet(void *user, YakServerPacket *packet)
{
    return static_cast<YakService *>(user)->bend(packet);
}

// The faults bend the first answer packet of every request (the
// association faults every association's answer), as the packet leaves.
int YakService::bend(YakServerPacket *p)
{
    p->delay_ms = options_.delay_ms;
    uint8_t *b = p->bytes;
    const FaultKind f = options_.fault;
    const uint32_t v = options_.fault_value;
    if (!p->request) {
        served_ = true;
        if (p->length == YAK_CTRL_PACKET_SIZE && b[2] == YAK_CODE_ASSOC_RESPONSE) {
            if (f == FaultKind::assoc_code)
                b[2] = static_cast<uint8_t>(v);
            if (f == FaultKind::assoc_version) {
                b[0] = static_cast<uint8_t>(v >> 8);
                b[1] = static_cast<uint8_t>(v);
            }
        }
        return YAK_SERVER_PACKET_SEND;
    }
    const YakServerRequest *req = p->request;
    const bool v11 = req->version == YAK_VERSION_1_1;
    const uint32_t hdr = v11 ? YAK_BUSINESS_HDR_SIZE : YAK_BUSINESS_HDR_V1_SIZE;
    if (p->length < YAK_CTRL_HDR_SIZE + hdr)
        return YAK_SERVER_PACKET_SEND;
    // The token is the server's own answer: its line is told here.
    if (options_.print && v11 && req->opcode == 1 && !req->data && p->index == 0)
        print_request_line(req->version, req->business_type, req->opcode, req->size, "out 32");
    int verdict = YAK_SERVER_PACKET_SEND;
    bool reseal = false;
    // The last chunk answered with a PUSH reply: the first reply chunk then
    // goes at the client's pull.
    if (options_.ack_last_with_push && v11 && b[20] == YAK_FLAG_PULL_REPLY && b[21] == 0 &&
        get_be32(b + 32) == 0) {
        const auto it = pushed_.find(p->association);
        const bool pulled = it != pushed_.end() && it->second.first == req->tid &&
                            it->second.second + 1 == p->index;
        if (!pulled) {
            pushed_[p->association] = {req->tid, p->index};
            b[20] = YAK_FLAG_PUSH_REPLY;
            memset(b + 24, 0, 8);
            put_be32(b + 32, req->size);
            put_be16(b + 4, static_cast<uint16_t>(hdr));
            p->length = YAK_CTRL_HDR_SIZE + hdr;
            reseal = true;
            verdict = YAK_SERVER_PACKET_UNSENT;
        }
    }
    if (p->index != 0 || f == FaultKind::none || f == FaultKind::assoc_code ||
        f == FaultKind::assoc_version) {
        if (reseal)
            seal(b, p->length, true);
        return verdict;
    }
    bool placeholder = true;
    // The faults of a field, then the packet sealed again.
    switch (f) {
    case FaultKind::wrong_tid:
        put_be16(b + 22, static_cast<uint16_t>(get_be16(b + 22) + (v ? v : 1)));
        break;
    case FaultKind::business_version:
        b[17] = static_cast<uint8_t>(v);
        break;
    case FaultKind::management_error:
        b[7] = static_cast<uint8_t>(v);
        break;
    case FaultKind::business_error:
        b[21] = static_cast<uint8_t>(v);
        break;
    case FaultKind::flags:
        b[20] = static_cast<uint8_t>(v);
        break;
    case FaultKind::ack_cursor:
        if (v11)
            put_be32(b + 32, get_be32(b + 32) - (v ? v : 1));
        break;
    case FaultKind::total_size:
        if (v11)
            put_be32(b + 28, v);
        break;
    case FaultKind::empty_chunk:
        p->length = YAK_CTRL_HDR_SIZE + hdr;
        put_be16(b + 4, static_cast<uint16_t>(hdr));
        break;
    case FaultKind::reply_cursor:
        if (v11)
            put_be32(b + 32, v);
        break;
    case FaultKind::extra_bytes: {
        const uint32_t n = v < p->room - p->length ? v : p->room - p->length;
        memset(b + p->length, 'X', n);
        p->length += n;
        put_be16(b + 4, static_cast<uint16_t>(get_be16(b + 4) + n));
        break;
    }
    case FaultKind::reply_checksum:
        if (v11)
            put_be32(b + 24, get_be32(b + 24) + 1);
        break;
    case FaultKind::no_placeholder:
        placeholder = false;
        break;
    default:
        break;
    }
    seal(b, p->length, placeholder);
    // The faults of the sealed bytes and of their sending.
    switch (f) {
    case FaultKind::bad_checksum:
        put_be32(b + 12, get_be32(b + 12) + 1);
        break;
    case FaultKind::size_field:
        put_be16(b + 4, static_cast<uint16_t>(v));
        p->length = YAK_CTRL_HDR_SIZE;
        break;
    case FaultKind::close_mid_packet: {
        const uint32_t n = v ? v : p->length / 2;
        if (n < p->length)
            p->length = n;
        return YAK_SERVER_PACKET_CLOSE;
    }
    case FaultKind::stall:
        // The client waits in vain; what it sends next is served as ever.
        return YAK_SERVER_PACKET_DROP;
    case FaultKind::control_packet:
        b[0] = 1;
        b[2] = static_cast<uint8_t>(v);
        b[3] = 0;
        p->length = YAK_CTRL_PACKET_SIZE;
        break;
    default:
        break;
    }
    return verdict;
}

} // namespace yakv2_tools
