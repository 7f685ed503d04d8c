// SPDX-License-Identifier: MIT
#include "yak_fault_names.h"

namespace yakv2_tools
{

namespace
{

// Maps fault names from a command line to FaultKind values through one constant table,
// kFaultNames, which both functions walk from top to bottom. A fault added to the table is
// therefore accepted and listed at once. FaultKind::none has no row, so no name selects it.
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

// The match is exact and case-sensitive: "bad-checksum" is found, "bad_checksum" is not. When
// nothing matches, out keeps the value the caller gave it.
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

// The list follows the table's order.
std::vector<std::string> fault_names()
{
    std::vector<std::string> out;
    for (const FaultName &f : kFaultNames)
        out.emplace_back(f.name);
    return out;
}

} // namespace yakv2_tools
