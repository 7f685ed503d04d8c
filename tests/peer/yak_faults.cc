// SPDX-License-Identifier: MIT
#include "yak_faults.h"

#include "be_bytes.h"

namespace yakv2_tools
{

BentPacket bend_packet(const Fault *fault, YakOutPacket o)
{
    BentPacket out;
    if (fault == nullptr) {
        out.bytes = yak_encode(o);
        return out;
    }
    const Fault &f = *fault;
    bool placeholder = true;
    // The faults of a field, before the packet is encoded.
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
    out.bytes = yak_encode(o, placeholder);
    // The faults of the encoded bytes and of their sending.
    std::vector<uint8_t> &pkt = out.bytes;
    switch (f.kind) {
    case FaultKind::bad_checksum:
        put_be32(&pkt[12], get_be32(&pkt[12]) + 1);
        break;
    case FaultKind::size_field:
        put_be16(&pkt[4], static_cast<uint16_t>(f.value));
        pkt.resize(YAK_CTRL_HDR_SIZE);
        break;
    case FaultKind::close_mid_packet: {
        const size_t n = f.value ? f.value : pkt.size() / 2;
        if (n < pkt.size())
            pkt.resize(n);
        out.then = BentPacket::Then::close;
        break;
    }
    case FaultKind::stall:
        // Ends on time, on stop, or when the client sends or closes.
        pkt.clear();
        out.then = BentPacket::Then::stall;
        out.stall_ms = f.value ? static_cast<int>(f.value) : -1;
        break;
    case FaultKind::control_packet:
        pkt = {1, pkt[1], static_cast<uint8_t>(f.value), 0};
        break;
    default:
        break;
    }
    return out;
}

} // namespace yakv2_tools
