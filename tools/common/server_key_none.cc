// SPDX-License-Identifier: MIT
// A build without the SSH transport has no server to ask: no key is shown.
#include "server_key.h"

namespace yakv2_tools
{

bool fetch_server_key(const char *, const char *, long, char *, size_t, char *, size_t)
{
    return false;
}

} // namespace yakv2_tools
