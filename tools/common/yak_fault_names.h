// SPDX-License-Identifier: MIT
// The faults a YAK peer can be armed with, and their names on a command
// line: yak-peer's and the tests' reference peer's alike.
#pragma once

#include <string>
#include <vector>

namespace yakv2_tools
{

enum class FaultKind {
    none,
    wrong_tid,        // reply tid + value (1 when value is 0)
    bad_checksum,     // packet CRC-32 off by one
    no_placeholder,   // packet CRC-32 computed over a zero checksum field
    business_version, // business header `ver` = value
    management_error, // control header error_code = value
    business_error,   // business header error_code = value
    flags,            // business flags = value (3 PUSH reply, 5 PULL reply, others unknown)
    ack_cursor,       // PUSH reply cursor - value (1 when value is 0)
    total_size,       // reply total_size = value
    empty_chunk,      // reply chunk without payload (size 20)
    reply_cursor,     // reply chunk cursor = value
    extra_bytes,      // reply chunk carries value more bytes than the reply holds
    reply_checksum,   // reply payload CRC-32 announced off by one
    size_field,       // control header size = value, then nothing more of the packet
    close_mid_packet, // send value bytes of the packet (half when 0), then close
    stall,            // send nothing for value ms (until stop or client data when 0)
    control_packet,   // a 4-byte control packet with code value instead of the reply
    assoc_code,       // association answer with code value
    assoc_version,    // association answer with major (value >> 8) and minor (value & 0xff)
};

// The fault's name on the command line ("bad-checksum" for bad_checksum);
// false for an unknown name.
bool fault_kind_from_name(const std::string &name, FaultKind &out);
std::vector<std::string> fault_names();

} // namespace yakv2_tools
