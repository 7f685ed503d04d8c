// Bounded, escaped rendering of payload bytes for log lines.
#pragma once

#include <stddef.h>

namespace yakv2
{

// Large enough for a readable excerpt, small enough that a whole log line
// stays inside syslog's stack buffer (longer lines make it allocate).
constexpr size_t kTextMax = 256;

struct Text {
    char s[kTextMax];
};

// Renders data up to the first NUL or `bound` bytes, whichever comes first,
// never reading beyond. Printable ASCII stands as it is; a backslash becomes
// "\\" and any other byte "\xNN", so peer data cannot steer a terminal. An
// excerpt that does not fit ends in "...". Returns out.s.
const char *render_text(Text &out, const void *data, size_t bound);

} // namespace yakv2
