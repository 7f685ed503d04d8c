// SPDX-License-Identifier: MIT
#include "peer_log.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <yakv2/log.h>

#include "cli.h"

namespace yakv2_tools
{

namespace
{

bool shown = false;

int on_message(void *, int level, const char *, int, const char *text)
{
    if (shown && (level == LOG_ERR || level == LOG_WARNING)) {
        const size_t len = strcspn(text, "\r\n");
        (void)fprintf(messages.out, "%s: %.*s\n", messages.prog, static_cast<int>(len), text);
    }
    return 1;
}

} // namespace

void peer_log_start()
{
    yakv2_set_trace(0);
    yakv2_set_log_handler(on_message, nullptr);
}

void peer_log_show()
{
    shown = true;
}

} // namespace yakv2_tools
