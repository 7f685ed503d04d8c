/* SPDX-License-Identifier: MIT */
/* A program with a list link of its own (as from another list library)
 * includes the LUX headers after it; building this file is the check. */
struct list_head {
    struct list_head *next, *prev;
};
#define YAKV2_HAVE_LIST_HEAD
#include <yakv2/lux/client.h>

int abi_own_list_head_is_empty(const LuxClient *c)
{
    return c->packet.list.next == &c->packet.list;
}
