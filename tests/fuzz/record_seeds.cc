// SPDX-License-Identifier: MIT
// Records the seed corpora of the fuzz targets from real conversations:
// the library's YAK client against the reference peer over loopback TCP
// (the bytes it received, in the YAK target's input format), requests to the
// reference LUX responder (its reply datagrams, in the LUX target's
// format), and the payloads and packets of those conversations for the file
// and text targets. Runs inside tests/sandbox/sandbox.sh:
//   record_seeds DIR     writes DIR/yak_client, DIR/lux_recv, DIR/file_endpoints, DIR/text
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "capture.h"
#include "lux/wire.h"
#include "lux_input.h"
#include "lux_responder.h"
#include "yak_input.h"
#include "yak_peer.h"
#include "yakv2/yak/client.h"

namespace
{

using namespace yakv2; // the wire helpers
using fuzz::Bytes;

std::string out_dir;
// One counter serves every target directory, so a seed number is never reused within a run, but
// the numbers inside a single directory have gaps.
int written = 0;

// Writes one seed as a new numbered file under the target's directory. Any open failure or short
// write ends the whole run, so a truncated seed is never silently kept. Only the last directory
// level is created here, so out_dir itself must already exist.
void save(const char *target, const Bytes &b)
{
    const std::string dir = out_dir + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed-" + std::to_string(++written);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
}

// Everything the client receives, as it arrives.
Bytes received;
// The client's own receive slot, kept here because the replacement has the same signature and gets
// no extra context argument.
int (*real_recv)(YakClient *, void *, unsigned int);

// Stands in for the client's receive slot: delegates to the real one, then appends the len bytes
// to the recording. Only a return of 0 counts as a filled buffer; after any other result nothing
// is recorded.
int recording_recv(YakClient *self, void *buf, unsigned int len)
{
    const int rc = real_recv(self, buf, len);
    if (rc == 0)
        received.insert(received.end(), static_cast<uint8_t *>(buf),
                        static_cast<uint8_t *>(buf) + len);
    return rc;
}

// Runs the plan's requests against the peer as the fuzz target would
// (the same payloads and sink capacities) and saves what came back.
void record_yak(yak_peer::Peer &peer, fuzz::YakPlan plan, const yak_peer::Fault &fault = {})
{
    const std::string port = std::to_string(peer.port());
    YakClient *c = yak_client_new("127.0.0.1", port.c_str(), 0, 0, nullptr, nullptr);
    // The slot is swapped before yak_client_connect, so the bytes of the connection setup land in
    // the recording as well, ahead of the replies.
    real_recv = c->recv;
    c->recv = recording_recv;
    c->version = fuzz::dialect_version(plan.dialect);
    c->business_type = plan.business_type;
    yak_client_set_timeout(c, plan.timeout);
    received.clear();
    // The peer is shared by all conversations, so the fault is set each time; the default argument
    // replaces the one left by the previous run.
    peer.set_fault(fault);
    if (yak_client_connect(c) == 0) {
        for (const fuzz::YakRequestPlan &r : plan.requests) {
            const Bytes payload = fuzz::request_payload(r);
            ClientSourceBuffer src;
            client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
            Bytes mem(r.capacity);
            ClientSinkBuffer snk;
            client_sink_buffer_init(&snk, mem.data(), r.capacity);
            ClientSink dummy;
            client_sink_dummy_init(&dummy);
            // Only a buffer sink is reproduced here. A plan that asks for a file sink is received
            // into the dummy, while the saved plan still says file. The source is likewise a
            // memory buffer whatever r.source says.
            const int n = yak_client_request(c, r.opcode, &src.base,
                                             r.sink == fuzz::kSinkBuffer ? &snk.base : &dummy);
            if (n > 0 && r.sink == fuzz::kSinkBuffer) {
                // The last two bytes are the received count, low byte first: 20 becomes 20, 0 and
                // 9000 becomes 40, 35.
                save("file_endpoints",
                     Bytes{3, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
                save("text", Bytes(mem.begin(), mem.begin() + std::min<int>(n, 600)));
            }
        }
        yak_client_disconnect(c);
    }
    yak_client_free(c);
    // The plan was passed by value, so filling in the stream and the step flag leaves the caller's
    // plan unchanged. This also runs after a failed connect, which saves whatever arrived until
    // then.
    plan.stream = received;
    // The plan may hold at most kMaxRequests requests: the reader takes the count modulo 5, so
    // five would be read back as none.
    save("yak_client", fuzz::write_yak_plan(plan));
    // The same conversation through the step interface.
    plan.step = true;
    save("yak_client", fuzz::write_yak_plan(plan));
    save("text",
         Bytes(received.begin(), received.begin() + std::min<size_t>(received.size(), 600)));
}

void yak_seeds()
{
    yak_peer::Options o;
    // Port 0 lets the system choose a free port; record_yak asks the peer for the actual number.
    o.port = "0";
    o.handler = [](const yak_peer::Request &r) {
        // The reply's size follows the request's opcode, its bytes the payload.
        return r.opcode >= 100 ? yak_peer::pattern(r.opcode, r.tid) : r.payload;
    };
    yak_peer::Peer peer(o);
    if (!peer.start()) {
        perror("yak peer");
        exit(1);
    }
    using fuzz::YakRequestPlan;
    // The values are source, sink, opcode, payload size and sink capacity. Opcode 7 is below 100,
    // so the handler echoes the 20 payload bytes, which fit in 100.
    const YakRequestPlan small{fuzz::kSourceBuffer, fuzz::kSinkBuffer, 7, 20, 100};
    const YakRequestPlan empty{fuzz::kSourceDummy, fuzz::kSinkBuffer, 120, 0, 200};
    // The payload is 40 bytes over YAK_MAX_PAYLOAD, so it can't travel as a single full payload.
    const YakRequestPlan chunks{fuzz::kSourceFile, fuzz::kSinkFile, 7, YAK_MAX_PAYLOAD + 40, 0};
    const YakRequestPlan two_replies{fuzz::kSourceBuffer, fuzz::kSinkBuffer, 9000, 10, 9000};
    const YakRequestPlan dummy{fuzz::kSourceBuffer, fuzz::kSinkDummy, 300, 5, 0};
    for (uint8_t dialect : {0, 1}) {
        fuzz::YakPlan p;
        p.dialect = dialect;
        p.requests = {small};
        record_yak(peer, p);
        p.requests = {small, empty, dummy};
        record_yak(peer, p);
        if (dialect == 1) {
            p.requests = {chunks, two_replies};
            record_yak(peer, p);
            p.requests = {two_replies};
            // This setting stays on the shared peer, so it has to be switched off again before the
            // fault conversations below.
            peer.set_ack_last_with_push(true);
            record_yak(peer, p);
            peer.set_ack_last_with_push(false);
        }
        using K = yak_peer::FaultKind;
        for (const yak_peer::Fault &f : std::initializer_list<yak_peer::Fault>{
                 {K::wrong_tid, 7, 0, 0},
                 {K::bad_checksum, 7, 0, 0},
                 {K::flags, 7, 0, 9},
                 {K::total_size, 7, 0, 0},
                 {K::reply_cursor, 7, 0, 3},
                 {K::extra_bytes, 7, 0, 5},
                 {K::reply_checksum, 7, 0, 0},
                 {K::business_error, 7, 0, 4},
                 {K::management_error, 7, 0, 2},
                 {K::control_packet, 7, 0, YAK_CODE_DISASSOC},
                 {K::assoc_version, -1, 0, 0x0102},
             }) {
            // Two equal requests, so that the recording also covers what follows the first
            // exchange on the same client.
            p.requests = {small, small};
            record_yak(peer, p, f);
        }
    }
}

// A LUX request from a plain socket, as the client sends it, and the
// responder's reply datagrams.
void record_lux(yakv2_test::LuxResponder &r, bool broadcast, uint16_t opcode, uint16_t size,
                const std::vector<yakv2_test::LuxFault> &faults)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    const timeval wait = {2, 0};
    // Bounds each wait to two seconds, so a reply that never comes ends the receive loop instead
    // of hanging the recorder.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // Faults are queued before the request is sent, so they are in place when the responder
    // answers it.
    for (const auto &f : faults)
        r.push_fault(f);
    LUX_PACKET pkt{};
    lux_hdr_init(&pkt.hdr);
    pkt.hdr.opcode = opcode;
    pkt.hdr.size = size;
    const Bytes payload = fuzz::pattern(size, opcode);
    memcpy(pkt.payload, payload.data(), size);
    lux_hdr_swap(&pkt.hdr);
    // Computed after the swap, over the header and payload bytes as they are sent. The swap has
    // already run, so the checksum must be converted to big-endian here.
    pkt.hdr.checksum = htobe32(lux_packet_checksum(&pkt, LUX_HDR_SIZE + size));
    sockaddr_in to = r.address();
    if (broadcast)
        inet_pton(AF_INET, fuzz::kLuxBroadcastHost, &to.sin_addr);
    sendto(fd, &pkt, LUX_HDR_SIZE + size, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));

    fuzz::LuxPlan plan;
    plan.broadcast = broadcast;
    plan.opcode = opcode;
    plan.request_size = size;
    // One reply is expected per queued fault, including a default F{}, and one when there are
    // none: a list of four means up to four datagrams.
    const size_t replies = faults.empty() ? 1 : faults.size();
    for (size_t i = 0; i < replies; i++) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            break;
        fuzz::LuxDatagram d;
        // Only the address is compared, not the port.
        d.sender = from.sin_addr.s_addr == r.address().sin_addr.s_addr ? fuzz::kFromPeer
                                                                       : fuzz::kFromStranger;
        // The capacity is the length of the whole datagram, header included.
        d.capacity = static_cast<uint16_t>(n);
        // Every third datagram, starting with the second, is marked for a file sink: of four, only
        // index 1.
        d.sink = i % 3 == 1 ? fuzz::kSinkFile : fuzz::kSinkBuffer;
        d.bytes.assign(buf, buf + n);
        plan.datagrams.push_back(d);
        // A reply that is just a header has no payload to save.
        if (i == 0 && n > LUX_HDR_SIZE)
            save("text", Bytes(buf + LUX_HDR_SIZE, buf + n));
    }
    close(fd);
    save("lux_recv", fuzz::write_lux_plan(plan));
}

void lux_seeds()
{
    // The address must be on loopback before the responder is created with it as its host.
    if (system(fuzz::kLuxSegment) != 0)
        exit(1);
    yakv2_test::LuxResponder::Options o;
    o.host = fuzz::kLuxPeerHost;
    o.broadcast = fuzz::kLuxBroadcastHost;
    // Differs from kLuxPeerHost, so a datagram from this address is saved as kFromStranger.
    o.other_host = "127.0.0.2";
    yakv2_test::LuxResponder r(o);
    if (!r.error().empty()) {
        fprintf(stderr, "lux responder: %s\n", r.error().c_str());
        exit(1);
    }
    using F = yakv2_test::LuxFault;
    for (bool broadcast : {false, true}) {
        // The first three calls cover a small, the largest and an empty payload; record_lux copies
        // size bytes into the packet, so size must not exceed LUX_MAX_PAYLOAD.
        record_lux(r, broadcast, 5, 10, {});
        record_lux(r, broadcast, 6, LUX_MAX_PAYLOAD, {});
        record_lux(r, broadcast, 7, 0, {});
        record_lux(r, broadcast, 8, 30,
                   {F{.opcode = 9}, F{.error_code = 3}, F{.bad_checksum = true}, F{}});
        record_lux(r, broadcast, 8, 30,
                   {F{.size = 31}, F{.length = 20}, F{.from_other = true}, F{.opaque8 = 77}});
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Checked before anything else, because lux_seeds changes the loopback interface's addresses.
    if (argc != 2 || !yakv2_test::in_sandbox()) {
        fprintf(stderr, "usage: tests/sandbox/sandbox.sh %s DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    yakv2_test::QuietStderr quiet;
    yak_seeds();
    lux_seeds();
    return 0;
}
