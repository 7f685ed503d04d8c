// Stub until the SSH transport lands.
#include "client_internal.h"
#include "yakv2/log.h"
int yak_client_connect_ssh(YakClient *)
{
    return -1;
}
int yak_client_disconnect_ssh(YakClient *)
{
    return 0;
}
int yak_client_set_timeout_ssh(YakClient *self, int s)
{
    self->timeout = s;
    return 0;
}
int yak_client_send_ssh(YakClient *, const void *, unsigned int)
{
    return -1;
}
int yak_client_recv_ssh(YakClient *, void *, unsigned int)
{
    return -1;
}
int yak_client_init_ssh(YakClient *, const char *, const char *, int, const char *, const char *)
{
    log_error("Error: ssh_new");
    return -1;
}
void yak_client_release_ssh(YakClient *) {}
