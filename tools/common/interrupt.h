// SPDX-License-Identifier: MIT
// How yak and lux end early: on SIGINT, SIGTERM or SIGHUP, and when
// --max-time runs out. Either way a temporary reply file is removed, a
// progress line left open is ended, and one line says what happened and
// what became of the output; a signal then ends the tool as it would have
// (so the shell sees it), --max-time with the time-out status.
#pragma once

namespace yakv2_tools
{

// Installs the handlers; `max_time` > 0 also arms the whole-command limit.
// Messages go to the descriptor of messages.out as it is then; call
// interruption_messages_follow() when that changes.
void handle_interruptions(double max_time);
void interruption_messages_follow();

// The reply's temporary file and the file it becomes, removed and named on
// an interruption; null forgets it (renamed or removed by then).
void guard_temporary(const char *temporary, const char *final_name);

// Whether a progress line is drawn without its line end.
void note_open_line(bool open);

} // namespace yakv2_tools
