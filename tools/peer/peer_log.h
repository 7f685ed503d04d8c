// SPDX-License-Identifier: MIT
// The library's messages in the peer programs: its trace off, nothing of it
// while the peer starts (the peer's own line says what failed), then its
// errors and warnings (a client's bad packet, a client gone mid-packet) on
// standard error as "PROG: TEXT" lines, and nothing to syslog.
#pragma once

namespace yakv2_tools
{

void peer_log_start();
// From now on the library's errors and warnings are shown.
void peer_log_show();

} // namespace yakv2_tools
