// SPDX-License-Identifier: MIT
// The outcome a client keeps of its last operation (yakv2/error.h), filled
// as the operation runs. A client's call points this thread's recording at
// its record (ErrorScope); the place that finds a failure notes its kind,
// and log_line() keeps the text of the first error line and, for a failed
// system call ("Error(%m): call"), its errno. Nothing here allocates, and
// nothing depends on the log handler or the trace.
#pragma once

#include "yakv2/error.h"

namespace yakv2
{

// The flag first: what clearing a note writes is its first bytes, before
// the text's, in one cache line.
struct ErrorNote {
    bool text_from_warning; // a later error line replaces a warning's text
    Yakv2Error e;
};

// The operation under way, and the last outcome shown to the caller: a call
// refused while an operation runs shows its refusal without touching the
// record the running operation fills. `last` is cleared by a success only
// when it shows a failure, so an operation that succeeds after one that
// succeeded does not touch it.
struct ErrorRecords {
    bool last_failed;
    ErrorNote op;
    ErrorNote last;
};

// Empty: no failure, peer_code -1.
void error_clear(ErrorNote &note);
// What the last-error calls of both protocols show for a null client: a
// usage error without text.
extern const Yakv2Error kNoClientError;
// An operation begins: its record starts empty.
inline void error_begin(ErrorRecords &records)
{
    error_clear(records.op);
}
// An operation ended with `result`: a failure's record is shown (a failure
// that noted no kind counts as the system's), a success shows none.
int error_end(ErrorRecords &records, int result);

// Where this thread's lines and notes go while it lives (null: nowhere, as
// for an error line logged on a path that goes on and succeeds); the one
// before is put back after.
class ErrorScope
{
  public:
    explicit ErrorScope(ErrorNote *to);
    ~ErrorScope();
    ErrorScope(const ErrorScope &) = delete;
    ErrorScope &operator=(const ErrorScope &) = delete;

  private:
    ErrorNote *was_;
};

// A call refused at once (a usage error): its record replaces the shown
// one, and its line, logged while this lives, is recorded there.
class Refusal
{
  public:
    explicit Refusal(ErrorRecords &records);
    Refusal(const Refusal &) = delete;
    Refusal &operator=(const Refusal &) = delete;

  private:
    ErrorScope scope_;
};

// The failure found here, unless one was noted first: the first found is
// the cause, the lines after it name the steps it failed.
void note_failure(int kind, int detail = YAKV2_ERR_DETAIL_NONE, int sys_errno = 0);
// The peer answered with error code `code` (detail: which header held it).
void note_peer_error(int detail, int code);
// True while a recording is on and has a kind already.
bool failure_noted();

// From log_line(): an error or warning line's text (`format` tells a failed
// system call, whose errno is `saved_errno`).
void record_line(int prio, const char *format, const char *text, int saved_errno);

} // namespace yakv2
