/* SPDX-License-Identifier: MIT */
/* Links the 1.1 interface: building it against the packaged library is
   the check that the package carries it. */
#include <yakv2/log.h>

static int quiet(void *context, int level, const char *function, int line, const char *text)
{
    (void)context, (void)level, (void)function, (void)line, (void)text;
    return 1;
}

int main(void)
{
    yakv2_set_trace(0);
    if (yakv2_set_log_handler(quiet, 0) != 0)
        return 1;
    return yakv2_trace() == 0 && yakv2_get_log_handler(0) == quiet ? 0 : 1;
}
