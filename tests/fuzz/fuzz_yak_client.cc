// SPDX-License-Identifier: MIT
// The YAK client from yak_client_connect through several requests to
// yak_client_disconnect, in the dialect, with the endpoints and time-out the
// input chooses, against a peer whose every byte is the input's. The
// transport is this target's own (the client's five slots): the peer's
// stream is served as the client asks for it, a stall in it longer than the
// time-out fails the wait as a real one would, and whatever the client
// sends is checked to come from its packet buffer.
//
// With the input's step flag the same conversation runs through the step
// interface instead, over a real TCP connection on loopback: the target
// plays the peer's stream into it in pieces the input chooses, steps the
// client with the readiness poll() reports or with readiness the input
// claims that is not there, and where the stream stalls for longer than the
// time-out it either steps past the deadline (a time-out of 0) or abandons
// the operation with yak_client_disconnect(), as an event loop would.
//
// On every input: a result never exceeds what the sink can hold, the file
// endpoints are closed after every request, failed, abandoned or not, and
// no descriptor stays open. Afterwards the same client must still connect
// to a well-behaved peer and carry a two-chunk request and reply exactly
// (through the step interface after a step conversation).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "yak/wire.h"
#include "yak_input.h"
#include "yakv2/yak/client.h"

namespace
{

using namespace yakv2; // the wire helpers
using fuzz::Bytes;

// A peer that answers correctly: association, YAKv1.0 requests, YAKv1.1
// pushes acknowledged chunk by chunk and the reply served in pulls.
class GoodPeer
{
  public:
    static constexpr size_t kReplySize = YAK_MAX_PAYLOAD + 100;
    // A YAKv1.0 reply is one packet: the first bytes of the reply.
    static constexpr size_t kReplySizeV10 = 1000;
    const Bytes reply = fuzz::pattern(kReplySize, 99);
    const Bytes token = fuzz::pattern(YAK_TOKEN_SIZE, 98);

    void reset(uint32_t version)
    {
        version_ = version;
        out.clear();
        pos = 0;
    }
    // What the peer makes of one packet from the client.
    void on_packet(const uint8_t *bytes, size_t len)
    {
        if (len == YAK_CTRL_PACKET_SIZE) {
            if (bytes[2] == YAK_CODE_ASSOC_REQUEST)
                out.insert(out.end(), {1, 1, YAK_CODE_ASSOC_RESPONSE, 0});
            return;
        }
        YAK_PACKET req{};
        memcpy(&req, bytes, len < sizeof(req) ? len : sizeof(req));
        yak_packet_swap(&req, version_);
        const YAK_BUSINESS_HDR &bh = req.business_hdr;
        const Bytes &answer = bh.opcode == yak_opcode_reversed(1) ? token : reply;
        if (version_ == YAK_VERSION_1_0) {
            send(req, 0, 0, answer.data(), std::min(answer.size(), kReplySizeV10));
            return;
        }
        const uint32_t chunk = req.ctrl_hdr.size - YAK_BUSINESS_HDR_SIZE;
        if (bh.flags == YAK_FLAG_PUSH && bh.cursor + chunk < bh.total_size) {
            send(req, YAK_FLAG_PUSH_REPLY, bh.cursor + chunk, nullptr, 0);
            return;
        }
        const uint32_t at = bh.flags == YAK_FLAG_PULL ? bh.cursor : 0;
        const size_t n = std::min<size_t>(answer.size() - at, YAK_MAX_PAYLOAD);
        send(req, YAK_FLAG_PULL_REPLY, at, answer.data() + at, n, answer);
    }
    Bytes out;
    size_t pos = 0;

  private:
    void send(const YAK_PACKET &req, uint8_t flags, uint32_t cursor, const uint8_t *payload,
              size_t n, const Bytes &whole = {})
    {
        YAK_PACKET p{};
        yak_ctrl_hdr_init(&p.ctrl_hdr, version_, YAK_CODE_BUSINESS);
        const bool v10 = version_ == YAK_VERSION_1_0;
        p.ctrl_hdr.size =
            static_cast<uint16_t>((v10 ? YAK_BUSINESS_HDR_V1_SIZE : YAK_BUSINESS_HDR_SIZE) + n);
        YAK_BUSINESS_HDR &bh = p.business_hdr;
        bh.type = req.business_hdr.type;
        bh.ver = v10 ? YAK_BUSINESS_VER_V10 : YAK_BUSINESS_VER_V11;
        bh.opcode = req.business_hdr.opcode;
        bh.flags = flags;
        bh.tid = req.business_hdr.tid;
        if (!v10) {
            bh.cursor = cursor;
            bh.total_size = static_cast<uint32_t>(whole.size());
            bh.checksum = static_cast<uint32_t>(crc32(0L, whole.data(), whole.size()));
        }
        if (n > 0)
            memcpy(yak_packet_bytes(&p) + (v10 ? YAK_PAYLOAD_OFFSET_V10 : YAK_PAYLOAD_OFFSET_V11),
                   payload, n);
        const int len = yak_packet_get_size(&p, false);
        yak_packet_swap(&p, version_);
        yak_packet_set_checksum(&p, yak_packet_calc_checksum(&p, len));
        out.insert(out.end(), yak_packet_bytes(&p), yak_packet_bytes(&p) + len);
    }
    uint32_t version_ = YAK_VERSION_1_1;
};

// What the transport slots see; the client record has no user pointer.
struct Wire {
    const fuzz::YakPlan *plan = nullptr;
    size_t pos = 0;
    bool stalled = false;
    int sends = 0;
    bool good = false; // answer as GoodPeer instead of from the stream
    GoodPeer peer;

    void reset(const fuzz::YakPlan *p)
    {
        plan = p;
        pos = 0;
        stalled = false;
        sends = 0;
        good = false;
    }
} wire;

void check_within_packet(const YakClient *self, const void *buf, unsigned int len)
{
    const auto *start = reinterpret_cast<const uint8_t *>(&self->packet);
    const auto *p = static_cast<const uint8_t *>(buf);
    FUZZ_CHECK(p >= start && len <= sizeof(self->packet) &&
                   static_cast<size_t>(p - start) <= sizeof(self->packet) - len,
               "a transport slot was handed %u bytes outside the packet buffer", len);
}

int fuzz_connect(YakClient *)
{
    return !wire.good && wire.plan->connect_fails ? -1 : 0;
}

int fuzz_disconnect(YakClient *)
{
    return 0;
}

int fuzz_set_timeout(YakClient *self, int seconds)
{
    self->timeout = seconds;
    return 0;
}

int fuzz_send(YakClient *self, const void *buf, unsigned int len)
{
    check_within_packet(self, buf, len);
    if (wire.good) {
        wire.peer.on_packet(static_cast<const uint8_t *>(buf), len);
        return 0;
    }
    return ++wire.sends == wire.plan->failing_send ? -1 : 0;
}

int fuzz_recv(YakClient *self, void *buf, unsigned int len)
{
    check_within_packet(self, buf, len);
    auto *out = static_cast<uint8_t *>(buf);
    if (wire.good) {
        FUZZ_CHECK(len <= wire.peer.out.size() - wire.peer.pos,
                   "the client waits for %u bytes a good peer never sends", len);
        if (len > 0)
            memcpy(out, wire.peer.out.data() + wire.peer.pos, len);
        wire.peer.pos += len;
        return 0;
    }
    const fuzz::YakPlan &plan = *wire.plan;
    const Bytes &s = plan.stream;
    size_t want = len;
    bool times_out = false;
    // A stall the wait cannot outlast: what came before it is received.
    if (!wire.stalled && plan.stall_seconds > 0 && plan.stall_at >= wire.pos &&
        plan.stall_at < wire.pos + len && self->timeout < plan.stall_seconds) {
        want = plan.stall_at - wire.pos;
        times_out = true;
    }
    const size_t have = std::min(want, s.size() - wire.pos);
    if (have > 0)
        memcpy(out, s.data() + wire.pos, have);
    wire.pos += have;
    if (times_out) {
        wire.stalled = true;
        self->timedout = 1;
        return -1;
    }
    return have == len ? 0 : -1; // short: the peer closed the connection
}

class Files
{
  public:
    Files() : dir_(fuzz::scratch_dir()) {}
    ~Files() { rmdir(dir_.c_str()); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

using RequestCall = int (*)(YakClient *, uint16_t, ClientSource *, ClientSink *);
constexpr int kAbandoned = -100;

// One request with the plan's endpoints; checks what must hold whatever
// the peer sent. Returns the request's result.
int run_request(YakClient *c, const fuzz::YakRequestPlan &r, const Files &files,
                RequestCall call = yak_client_request)
{
    const Bytes payload = fuzz::request_payload(r);
    const std::string in = files.path("in"), out = files.path("out");
    ClientSourceBuffer bsrc;
    ClientSourceFile fsrc;
    ClientSource dsrc;
    ClientSource *src = &bsrc.base;
    client_source_buffer_init(&bsrc, payload.data(), static_cast<int>(payload.size()));
    switch (r.source) {
    case fuzz::kSourceFile:
        fuzz::write_file(in, payload, static_cast<off_t>(payload.size()));
        [[fallthrough]];
    case fuzz::kSourceMissingFile:
        client_source_file_init(&fsrc, in.c_str());
        src = &fsrc.base;
        break;
    case fuzz::kSourceDummy:
        client_source_dummy_init(&dsrc);
        src = &dsrc;
        break;
    }
    fuzz::Sink snk(r.sink, r.capacity, out, YAK_MAX_PAYLOAD + 17);

    const int fds = fuzz::open_fds();
    const int n = call(c, r.opcode, src, snk.get());
    FUZZ_CHECK(n >= -1 || n == kAbandoned, "result %d", n);
    if (snk.buffer())
        FUZZ_CHECK(n <= snk.capacity(), "result %d beyond a sink of %d bytes", n, snk.capacity());
    if (src == &fsrc.base)
        FUZZ_CHECK(fsrc.fd == -1, "the source file is left open");
    if (snk.file()) {
        FUZZ_CHECK(snk.fd() == -1, "the sink file is left open");
        // A reply is settled by the sink's checksum step, which leaves the
        // file holding exactly the reply.
        if (n >= 0)
            FUZZ_CHECK(file_size(out) == n, "reply of %d bytes, file of %lld", n,
                       static_cast<long long>(file_size(out)));
    }
    // An abandoned request has closed the connection with it.
    FUZZ_CHECK(fuzz::open_fds() == fds - (n == kAbandoned),
               "%d descriptors before the request, %d after", fds, fuzz::open_fds());
    unlink(in.c_str());
    unlink(out.c_str());
    return n;
}

// One request of two chunks each way to a good peer, checked exactly.
void good_request(YakClient *c, uint32_t version, const GoodPeer &peer, RequestCall call)
{
    const size_t size = version == YAK_VERSION_1_0 ? 100 : YAK_MAX_PAYLOAD + 1;
    const Bytes request = fuzz::pattern(size, 5);
    ClientSourceBuffer src;
    client_source_buffer_init(&src, request.data(), static_cast<int>(request.size()));
    const Bytes want(peer.reply.begin(),
                     peer.reply.begin() + (version == YAK_VERSION_1_0 ? GoodPeer::kReplySizeV10
                                                                      : GoodPeer::kReplySize));
    Bytes got(want.size());
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, got.data(), static_cast<int>(got.size()));
    const int n = call(c, 7, &src.base, &snk.base);
    FUZZ_CHECK(n == static_cast<int>(want.size()) && got == want, "a good request gave %d", n);
}

// The client after whatever happened: a fresh association with a good
// peer and one request of two chunks each way.
void check_still_usable(YakClient *c, uint32_t version)
{
    c->version = version;
    wire.good = true;
    wire.peer.reset(version);
    FUZZ_CHECK(yak_client_connect(c) == 0, "no longer connects to a good peer");
    good_request(c, version, wire.peer, yak_client_request);
    FUZZ_CHECK(yak_client_disconnect(c) == 0, "disconnect");
    wire.good = false;
}

// The peer's end of a step conversation: a connection on loopback, fed
// from the input's stream (or by a good peer) in pieces the input chooses.
struct StepWire {
    int listener = -1;
    std::string port;
    int refuser = -1; // bound and never listening: connects to it are refused
    std::string refused_port;
    int fd = -1; // the accepted connection
    const fuzz::YakPlan *plan = nullptr;
    size_t pos = 0;
    bool stall = false; // the stream stops at plan->stall_at for good
    bool closed = false;
    bool connecting = false; // the client connects to the listener
    uint32_t rng = 1;
    bool good = false;
    GoodPeer peer;
    Bytes inbox; // what the client sent the good peer, not yet a whole packet

    static int bound(bool listening, std::string &port_out)
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        FUZZ_CHECK(s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                       (!listening || listen(s, 8) == 0) &&
                       getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0,
                   "no socket on loopback");
        port_out = std::to_string(ntohs(a.sin_port));
        return s;
    }
    // The listening sockets stay for the whole run.
    void open_once()
    {
        if (listener < 0) {
            listener = bound(true, port);
            refuser = bound(false, refused_port);
        }
    }
    void reset(const fuzz::YakPlan *p, long timeout)
    {
        close_conn();
        plan = p;
        pos = 0;
        closed = false;
        good = false;
        stall = p->stall_seconds > 0 && timeout < p->stall_seconds;
        rng = p->failing_send * 2654435761u + p->stall_at + 1;
    }
    uint32_t next()
    {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    }
    // Whether either end still holds bytes it has not sent (loopback
    // delivers what it sends at once).
    bool in_flight(const YakClient *c) const
    {
        int ours = 0, theirs = 0;
        if (fd < 0)
            return connecting; // not accepted yet
        if (ioctl(fd, SIOCOUTQNSD, &ours) < 0)
            ours = 0;
        if (c->sock >= 0 && ioctl(c->sock, SIOCOUTQNSD, &theirs) < 0)
            theirs = 0;
        return ours > 0 || theirs > 0;
    }
    void close_conn()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        inbox.clear();
    }
    void take_packets()
    {
        for (;;) {
            if (inbox.size() < YAK_CTRL_PACKET_SIZE)
                return;
            size_t len = YAK_CTRL_PACKET_SIZE;
            // Control packets: the association request, the client's
            // confirmation of the answer, the disassociation.
            if (inbox[2] != YAK_CODE_ASSOC_REQUEST && inbox[2] != YAK_CODE_ASSOC_RESPONSE &&
                inbox[2] != YAK_CODE_DISASSOC) {
                if (inbox.size() < YAK_CTRL_HDR_SIZE)
                    return;
                len = YAK_CTRL_HDR_SIZE + (static_cast<size_t>(inbox[4]) << 8 | inbox[5]);
            }
            if (inbox.size() < len)
                return;
            peer.on_packet(inbox.data(), len);
            inbox.erase(inbox.begin(), inbox.begin() + static_cast<long>(len));
        }
    }
    // Takes what the client sent, then sends the peer's next piece. True
    // while the peer has more to say.
    bool pump()
    {
        if (fd < 0) {
            fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            const int one = 1;
            if (fd >= 0)
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        if (fd < 0)
            return false;
        // Acknowledged at once: the client's small sends are not held back
        // waiting for a delayed acknowledgement.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        uint8_t buf[16384];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            if (good)
                inbox.insert(inbox.end(), buf, buf + n);
        if (good)
            take_packets();
        const Bytes &s = good ? peer.out : plan->stream;
        size_t &at = good ? peer.pos : pos;
        const size_t end = !good && stall ? std::min<size_t>(plan->stall_at, s.size()) : s.size();
        if (at < end) {
            size_t piece = end - at;
            switch (next() % 4) {
            case 0:
                piece = 1;
                break;
            case 1:
                piece = 1 + next() % 64;
                break;
            case 2:
                piece = 1 + next() % 8192;
                break;
            }
            const ssize_t w =
                send(fd, s.data() + at, std::min(piece, end - at), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0)
                at += static_cast<size_t>(w);
        }
        if (!good && !stall && !closed && at == s.size()) {
            shutdown(fd, SHUT_WR); // all said: the peer hangs up
            closed = true;
        }
        return at < end;
    }
} step_wire;

void check_idle(const YakClient *c)
{
    pollfd p{0, POLLIN, 0};
    const int ms = yak_client_pollfd(c, &p);
    FUZZ_CHECK(ms == -1 && p.fd == -1, "no operation, yet pollfd gives %d ms on %d", ms, p.fd);
}

// Steps an operation begun with `rc` to its end, or abandons it where the
// stream went quiet for longer than the wait may last.
int drive(YakClient *c, int rc)
{
    int settling = 0;
    for (long spins = 0; rc == YAKV2_PENDING; spins++) {
        FUZZ_CHECK(spins < 1000000, "an operation never ends");
        const bool more = step_wire.pump();
        pollfd p{-1, 0, 0};
        const int ms = yak_client_pollfd(c, &p);
        FUZZ_CHECK(p.fd >= 0 && (p.events & (POLLIN | POLLOUT)) && ms >= -1,
                   "a pending operation waits on %d for %d, %d ms", p.fd, p.events, ms);
        pollfd q = p;
        q.revents = 0;
        FUZZ_CHECK(poll(&q, 1, 0) >= 0, "poll");
        short revents = q.revents;
        if (step_wire.next() % 8 == 0)
            revents |= p.events; // readiness claimed that is not there
        if (revents == 0) {
            if (more)
                continue;
            // A connect or a send under way, a connection not yet accepted,
            // bytes still on their way over loopback (a small send may be
            // held back a moment): the stream has not gone quiet yet.
            if ((p.events & POLLOUT) || step_wire.in_flight(c)) {
                FUZZ_CHECK(++settling < 1000, "the connection never settles");
                poll(&q, 1, 10);
                continue;
            }
            if (ms != 0) {
                FUZZ_CHECK(!step_wire.good,
                           "a conversation with a good peer stalls (waiting on %d for %d, %d ms)",
                           p.fd, p.events, ms);
                yak_client_disconnect(c); // the caller gives up
                check_idle(c);
                FUZZ_CHECK(c->sock == -1, "an abandoned operation leaves its socket open");
                return kAbandoned;
            }
        }
        rc = yak_client_step(c, revents);
    }
    FUZZ_CHECK(rc >= -1, "result %d", rc);
    check_idle(c);
    return rc;
}

int step_request(YakClient *c, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    return drive(c, yak_client_request_start(c, opcode, src, snk));
}

// A good conversation through the step interface on the same client.
void check_still_usable_steps(YakClient *c, uint32_t version)
{
    c->version = version;
    yak_client_set_timeout(c, 20);
    step_wire.close_conn();
    step_wire.good = true;
    step_wire.connecting = true;
    step_wire.peer.reset(version);
    FUZZ_CHECK(drive(c, yak_client_connect_start(c)) == 0, "no longer connects to a good peer");
    good_request(c, version, step_wire.peer, step_request);
    FUZZ_CHECK(drive(c, yak_client_disconnect_start(c)) == 0, "disconnect");
    step_wire.close_conn();
    step_wire.good = false;
}

// The plan's conversation through the step interface.
void run_steps(const fuzz::YakPlan &plan, const Files &files)
{
    step_wire.reset(&plan, plan.timeout < 0 ? 20 : plan.timeout);
    step_wire.connecting = !plan.connect_fails;
    const std::string &port = plan.connect_fails ? step_wire.refused_port : step_wire.port;
    YakClient *c = yak_client_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
    FUZZ_CHECK(c != nullptr, "yak_client_new");
    c->version = fuzz::dialect_version(plan.dialect);
    c->business_type = plan.business_type;
    yak_client_set_timeout(c, plan.timeout);
    check_idle(c);
    int rc = drive(c, yak_client_connect_start(c));
    if (rc == 0) {
        for (const fuzz::YakRequestPlan &r : plan.requests) {
            rc = run_request(c, r, files, step_request);
            if (rc == kAbandoned)
                break;
        }
        if (rc != kAbandoned)
            drive(c, yak_client_disconnect_start(c));
    } else if (rc == -1) {
        drive(c, yak_client_disconnect_start(c));
    }
    step_wire.close_conn();
    // A client on the refusing port cannot reach the good peer: only the
    // connected kind is tried again.
    if (!plan.connect_fails)
        check_still_usable_steps(c, plan.dialect == 0 ? YAK_VERSION_1_0 : YAK_VERSION_1_1);
    yak_client_free(c);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every business packet leaves a line on /dev/console: the sandbox's own.
    fuzz::require_sandbox("fuzz_yak_client");
    fuzz::quiet_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Files files;
    const fuzz::YakPlan plan = fuzz::read_yak_plan(data, size);
    wire.reset(&plan);
    if (plan.step)
        step_wire.open_once();
    const int fds = fuzz::open_fds();
    if (plan.step) {
        run_steps(plan, files);
        FUZZ_CHECK(fuzz::open_fds() == fds, "%d descriptors before, %d after", fds,
                   fuzz::open_fds());
        return 0;
    }

    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    FUZZ_CHECK(c != nullptr, "yak_client_new");
    c->connect = fuzz_connect;
    c->disconnect = fuzz_disconnect;
    c->set_timeout = fuzz_set_timeout;
    c->send = fuzz_send;
    c->recv = fuzz_recv;
    c->version = fuzz::dialect_version(plan.dialect);
    c->business_type = plan.business_type;
    const long before = c->timeout;
    const int rc = yak_client_set_timeout(c, plan.timeout);
    FUZZ_CHECK(plan.timeout < 0 ? rc == -1 && c->timeout == before
                                : rc == 0 && c->timeout == plan.timeout,
               "time-out %d gave %d", plan.timeout, rc);

    if (yak_client_connect(c) == 0) {
        for (const fuzz::YakRequestPlan &r : plan.requests)
            run_request(c, r, files);
        yak_client_disconnect(c);
    }
    check_still_usable(c, plan.dialect == 0 ? YAK_VERSION_1_0 : YAK_VERSION_1_1);
    yak_client_free(c);
    FUZZ_CHECK(fuzz::open_fds() == fds, "%d descriptors before, %d after", fds, fuzz::open_fds());
    return 0;
}
