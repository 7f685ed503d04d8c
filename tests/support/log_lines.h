// SPDX-License-Identifier: MIT
// The library's error and warning lines, kept through its own message
// handler (yakv2_set_log_handler); every other line is dropped unwritten,
// so even a traced transfer of many megabytes writes nothing.
#pragma once

#include <syslog.h>

#include <string>
#include <vector>

#include "yakv2/log.h"

namespace yakv2_test
{

class LogLines
{
  public:
    LogLines() { saved_ = yakv2_get_log_handler(&saved_context_); }
    ~LogLines() { yakv2_set_log_handler(saved_, saved_context_); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    // Starts keeping the lines (after the object is in its place).
    void install() { yakv2_set_log_handler(take, this); }

    bool has(const std::string &part) const
    {
        for (const std::string &l : all)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string text() const
    {
        std::string out;
        for (const std::string &l : all)
            out += l + "\n";
        return out;
    }

    std::vector<std::string> all;

  private:
    static int take(void *context, int level, const char *, int, const char *text)
    {
        if (level <= LOG_WARNING)
            static_cast<LogLines *>(context)->all.emplace_back(text);
        return 1;
    }
    yakv2_log_handler_fn saved_ = nullptr;
    void *saved_context_ = nullptr;
};

} // namespace yakv2_test
