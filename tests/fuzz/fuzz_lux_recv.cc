// SPDX-License-Identifier: MIT
// The LUX receive path: a request to a peer or to the segment's broadcast
// address, then datagrams of the input's bytes from the peer or from
// strangers, each received with lux_client_recv_reply into the sink the
// input chooses. Real UDP sockets on loopback, inside the sandbox.
//
// On every input the verdict must follow the acceptance rules exactly (the
// sender, the length, the checksum, the size field, the error code, the
// opcode), an accepted reply must be stored whole and nothing beyond what
// the sink holds, a refused datagram must not reach the next request, the
// client must still complete a good exchange afterwards, and no descriptor
// may be left open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "lux/wire.h"
#include "lux_input.h"
#include "yakv2/lux/client.h"

namespace
{

using namespace yakv2; // the wire helpers
using fuzz::Bytes;

struct Segment {
    int fd[fuzz::kLuxSenders] = {-1, -1, -1, -1};
    sockaddr_in addr[fuzz::kLuxSenders]{};
    int broadcast_fd = -1; // the peer's socket for requests to the broadcast address
    std::string port;
    std::string dir;
} seg;

int bound_udp(const char *host, uint16_t port, sockaddr_in *out)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    socklen_t len = sizeof(a);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        perror(host);
        exit(1);
    }
    if (out)
        *out = a;
    return fd;
}

void drain_all()
{
    uint8_t buf[LUX_PACKET_SIZE];
    for (int fd : seg.fd)
        while (recv(fd, buf, sizeof(buf), 0) >= 0) {
        }
    while (recv(seg.broadcast_fd, buf, sizeof(buf), 0) >= 0) {
    }
}

// The request just sent: the sender index that received it (the broadcast
// socket counts as the peer), its bytes and where it came from.
struct Arrival {
    int at = -1;
    Bytes bytes;
    sockaddr_in from{};
};

Arrival take_request()
{
    Arrival a;
    uint8_t buf[LUX_PACKET_SIZE + 1];
    for (int i = -1; i < fuzz::kLuxSenders && a.at < 0; i++) {
        const int fd = i < 0 ? seg.broadcast_fd : seg.fd[i];
        socklen_t len = sizeof(a.from);
        const ssize_t n =
            recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&a.from), &len);
        if (n >= 0) {
            a.at = i < 0 ? fuzz::kFromPeer : i;
            a.bytes.assign(buf, buf + n);
        }
    }
    return a;
}

// The header fields a request carries over from the last accepted reply.
struct Carried {
    uint8_t version = LUX_VERSION, opaque1 = 0, opaque6 = 0, error_code = 0;
    uint8_t opaque8[4] = {};
    bool operator==(const Carried &) const = default;
};

Carried carried_of(const Bytes &d)
{
    Carried c;
    c.version = d[0];
    c.opaque1 = d[1];
    c.opaque6 = d[6];
    c.error_code = d[7];
    memcpy(c.opaque8, d.data() + 8, 4);
    return c;
}

uint16_t be16_at(const Bytes &d, size_t at)
{
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

uint32_t checksum_of(const Bytes &d)
{
    LUX_PACKET pkt{};
    memcpy(&pkt, d.data(), std::min(d.size(), sizeof(pkt)));
    return lux_packet_checksum(&pkt, static_cast<int>(d.size()));
}

// What the client must make of a datagram: its payload size when it is a
// reply to accept, -1 otherwise; `wrong_opcode` when only the opcode is off.
int verdict(const Bytes &d, bool sender_ok, uint16_t opcode, bool *wrong_opcode)
{
    *wrong_opcode = false;
    if (!sender_ok || d.size() < LUX_HDR_SIZE || d.size() > LUX_PACKET_SIZE)
        return -1;
    uint32_t announced;
    memcpy(&announced, d.data() + 12, 4);
    const uint16_t size = be16_at(d, 4);
    if (be32toh(announced) != checksum_of(d) || d.size() != LUX_HDR_SIZE + size_t{size} ||
        d[7] != 0)
        return -1;
    if (be16_at(d, 2) != opcode) {
        *wrong_opcode = true;
        return -1;
    }
    return size;
}

// A good reply to the request that arrived, from the socket it arrived on.
Bytes good_reply(const Bytes &request)
{
    Bytes d(LUX_HDR_SIZE + 10, 0x42);
    memcpy(d.data(), request.data(), LUX_HDR_SIZE);
    d[4] = 0;
    d[5] = 10;
    d[7] = 0;
    const uint32_t crc = htobe32(checksum_of(d));
    memcpy(d.data() + 12, &crc, 4);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::require_sandbox("fuzz_lux_recv");
    if (system(fuzz::kLuxSegment) != 0)
        exit(1);
    fuzz::quiet_library();
    seg.fd[fuzz::kFromPeer] = bound_udp(fuzz::kLuxPeerHost, 0, &seg.addr[fuzz::kFromPeer]);
    const uint16_t port = ntohs(seg.addr[fuzz::kFromPeer].sin_port);
    seg.port = std::to_string(port);
    seg.broadcast_fd = bound_udp(fuzz::kLuxBroadcastHost, port, nullptr);
    seg.fd[fuzz::kFromPeerOtherPort] =
        bound_udp(fuzz::kLuxPeerHost, 0, &seg.addr[fuzz::kFromPeerOtherPort]);
    seg.fd[fuzz::kFromOtherHostSamePort] =
        bound_udp("127.0.0.1", port, &seg.addr[fuzz::kFromOtherHostSamePort]);
    seg.fd[fuzz::kFromStranger] = bound_udp("127.0.0.2", 0, &seg.addr[fuzz::kFromStranger]);
    seg.dir = fuzz::scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::LuxPlan plan = fuzz::read_lux_plan(data, size);
    drain_all();
    const int fds = fuzz::open_fds();
    LuxClient *c = lux_client_new(plan.broadcast ? fuzz::kLuxBroadcastHost : fuzz::kLuxPeerHost,
                                  seg.port.c_str());
    FUZZ_CHECK(c != nullptr, "lux_client_new");
    c->timeout = 0; // every datagram is queued before the client looks
    const std::string out = seg.dir + "/out";

    const Bytes request = fuzz::pattern(plan.request_size, plan.opcode);
    ClientSourceBuffer src;
    client_source_buffer_init(&src, request.data(), static_cast<int>(request.size()));
    const int sent = lux_client_send_request(c, plan.opcode, &src.base);
    FUZZ_CHECK((sent == 0) == (plan.request_size <= LUX_MAX_PAYLOAD), "request of %u bytes: %d",
               plan.request_size, sent);
    Carried carried;
    if (sent == 0) {
        const Arrival req = take_request();
        FUZZ_CHECK(req.at == fuzz::kFromPeer, "the request went to sender %d", req.at);
        for (const fuzz::LuxDatagram &d : plan.datagrams) {
            const Bytes &b = d.bytes;
            if (sendto(seg.fd[d.sender], b.data(), b.size(), 0,
                       reinterpret_cast<const sockaddr *>(&req.from), sizeof(req.from)) < 0)
                continue; // larger than a datagram can be
            bool wrong_opcode;
            int want = verdict(b, plan.broadcast || d.sender == fuzz::kFromPeer, plan.opcode,
                               &wrong_opcode);
            const bool accepted = want >= 0;

            fuzz::Sink snk(d.sink, d.capacity, out, LUX_PACKET_SIZE + 5);
            if (snk.buffer() && want > snk.capacity())
                want = -1;

            c->status = 0;
            const int n = lux_client_recv_reply(c, plan.opcode, snk.get());
            FUZZ_CHECK(n == want, "datagram of %zu bytes from sender %d: result %d, expected %d",
                       b.size(), d.sender, n, want);
            FUZZ_CHECK(c->status == (wrong_opcode ? LUX_STATUS_OPCODE_MISMATCH : 0), "status %d",
                       c->status);
            const Bytes payload(b.begin() + (n >= 0 ? LUX_HDR_SIZE : 0),
                                n >= 0 ? b.end() : b.begin());
            if (n > 0 && snk.buffer())
                FUZZ_CHECK(memcmp(snk.data(), payload.data(), payload.size()) == 0,
                           "the sink does not hold the reply");
            if (snk.file()) {
                FUZZ_CHECK(snk.fd() == -1, "the sink file is left open");
                if (n >= 0)
                    FUZZ_CHECK(fuzz::read_file(out) == payload, "the file does not hold the reply");
                unlink(out.c_str());
            }
            if (accepted)
                carried = carried_of(b);
        }
    }

    // A good exchange with whoever is the peer now; the request shows what
    // the client kept from the datagrams.
    drain_all();
    const Bytes small = fuzz::pattern(10, 1);
    client_source_buffer_init(&src, small.data(), static_cast<int>(small.size()));
    FUZZ_CHECK(lux_client_send_request(c, 3, &src.base) == 0, "a good request");
    const Arrival req = take_request();
    FUZZ_CHECK(req.at >= 0 && req.bytes.size() == LUX_HDR_SIZE + 10, "the good request is lost");
    FUZZ_CHECK(carried_of(req.bytes) == carried,
               "the request carries header fields of a datagram that was not accepted");
    const Bytes reply = good_reply(req.bytes);
    FUZZ_CHECK(sendto(seg.fd[req.at], reply.data(), reply.size(), 0,
                      reinterpret_cast<const sockaddr *>(&req.from),
                      sizeof(req.from)) == static_cast<ssize_t>(reply.size()),
               "sendto");
    uint8_t got[10];
    ClientSinkBuffer snk;
    client_sink_buffer_init(&snk, got, sizeof(got));
    FUZZ_CHECK(lux_client_recv_reply(c, 3, &snk.base) == 10 &&
                   memcmp(got, reply.data() + 16, 10) == 0,
               "a good reply after the datagrams");
    lux_client_free(c);
    FUZZ_CHECK(fuzz::open_fds() == fds, "%d descriptors before, %d after", fds, fuzz::open_fds());
    return 0;
}
