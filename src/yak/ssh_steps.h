// The SSH transport's fixed files, and its steps (ssh_steps.cc), which the
// slots in transport_ssh.cc run to their end.
#pragma once

#include <stdint.h>

#include "task.h"
#include "yakv2/yak/client.h"

namespace yakv2
{

constexpr const char *kSshKnownHosts = "/etc/dropbear/known_hosts";
constexpr const char *kSshIdentity = "/etc/dropbear/id_rsa";

namespace steps
{

Task yak_client_connect_ssh(YakClient *self);
Task yak_client_send_ssh(YakClient *self, const uint8_t *pos, unsigned int len);
Task yak_client_recv_ssh(YakClient *self, uint8_t *pos, unsigned int len);

} // namespace steps
} // namespace yakv2
