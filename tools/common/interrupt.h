// SPDX-License-Identifier: MIT
// How yak and lux end early: on SIGINT, SIGTERM or SIGHUP, and when
// --max-time runs out. Either way a temporary reply file is removed, a
// progress line left open is ended, and one line says what happened and
// what became of the output; a signal then ends the tool as it would have
// (so the shell sees it), --max-time with the time-out status.
#pragma once

#include <stddef.h>
#include <stdio.h>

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

// What standard output is to get when --max-time runs out (the --json
// object of that outcome), copied; len 0 for nothing.
void set_limit_output(const char *text, size_t len);
// The same, as `print` writes it to the FILE it is given.
template <typename Print> void set_limit_output_printed(Print print)
{
    char text[4096];
    FILE *f = fmemopen(text, sizeof(text), "w");
    if (f == nullptr)
        return;
    print(f);
    const long len = fflush(f) == 0 ? ftell(f) : -1;
    // Better nothing than a cut object.
    if (len > 0 && static_cast<size_t>(len) < sizeof(text) - 1)
        set_limit_output(text, static_cast<size_t>(len));
    (void)fclose(f);
}
// Why --max-time ended the run: "gave up after N s (--max-time)".
const char *max_time_reason();

// Whether a progress line is drawn without its line end.
void note_open_line(bool open);

} // namespace yakv2_tools
