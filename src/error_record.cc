// SPDX-License-Identifier: MIT
#include "error_record.h"

#include <string.h>
#include <syslog.h>

namespace yakv2
{
namespace
{

// The record this thread's lines go to. Initial-exec, as the log handler's
// flag: one word, looked at by error and warning lines only.
__attribute__((tls_model("initial-exec"))) thread_local ErrorNote *recording = nullptr;

} // namespace

const Yakv2Error kNoClientError = {YAKV2_ERR_USAGE, YAKV2_ERR_DETAIL_NONE, 0, -1, ""};

void error_clear(ErrorNote &note)
{
    note.e.kind = YAKV2_ERR_NONE;
    note.e.detail = YAKV2_ERR_DETAIL_NONE;
    note.e.sys_errno = 0;
    note.e.peer_code = -1;
    note.e.text[0] = '\0';
    note.text_from_warning = false;
}

int error_end(ErrorRecords &records, int result)
{
    if (result >= 0) {
        if (records.last_failed) {
            error_clear(records.last);
            records.last_failed = false;
        }
        return result;
    }
    if (records.op.e.kind == YAKV2_ERR_NONE)
        records.op.e.kind = YAKV2_ERR_SYSTEM;
    records.last = records.op;
    records.last_failed = true;
    return result;
}

ErrorScope::ErrorScope(ErrorNote *to) : was_(recording)
{
    recording = to;
}

ErrorScope::~ErrorScope()
{
    recording = was_;
}

Refusal::Refusal(ErrorRecords &records) : scope_(&records.last)
{
    error_clear(records.last);
    records.last_failed = true;
    note_failure(YAKV2_ERR_USAGE);
}

void note_failure(int kind, int detail, int sys_errno)
{
    ErrorNote *note = recording;
    if (note == nullptr)
        return;
    if (note->e.kind == YAKV2_ERR_NONE) {
        note->e.kind = kind;
        note->e.detail = detail;
    }
    if (note->e.sys_errno == 0)
        note->e.sys_errno = sys_errno;
}

void note_peer_error(int detail, int code)
{
    ErrorNote *note = recording;
    if (note == nullptr || note->e.kind != YAKV2_ERR_NONE)
        return;
    note_failure(YAKV2_ERR_PEER, detail);
    note->e.peer_code = code;
}

bool failure_noted()
{
    return recording != nullptr && recording->e.kind != YAKV2_ERR_NONE;
}

void record_line(int prio, const char *format, const char *text, int saved_errno)
{
    ErrorNote *note = recording;
    if (note == nullptr || prio > LOG_WARNING)
        return;
    const bool error = prio <= LOG_ERR;
    if (note->e.text[0] != '\0' && !(note->text_from_warning && error))
        return;
    // As a handler gets it, without the "\r\n" some lines end with.
    size_t len = strnlen(text, sizeof(note->e.text) - 1);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    memcpy(note->e.text, text, len);
    note->e.text[len] = '\0';
    note->text_from_warning = !error;
    // A failed system call's line: "Error(%m): call", or "Error(%s): call"
    // where the text is another than errno's.
    static constexpr char kSystemCall[] = "Error(%";
    constexpr size_t kAt = sizeof(kSystemCall) - 1;
    if (note->e.sys_errno == 0 && strncmp(format, kSystemCall, kAt) == 0 &&
        (format[kAt] == 'm' || format[kAt] == 's') && format[kAt + 1] == ')')
        note->e.sys_errno = saved_errno;
}

} // namespace yakv2
