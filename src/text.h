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

// A C string from elsewhere (another library's error text, which may quote
// a peer) rendered the same way, into a Text on the caller's stack that
// lives to the end of the statement: log_error("...: %s", escaped(s).s).
// A null pointer renders as "(null)".
Text escaped(const char *s);

} // namespace yakv2
