// Stub until the packet layer lands.
#include "client_internal.h"
void yak_client_prepare_general_request(YakClient *, int) {}
int yak_client_send_packet(YakClient *) { return -1; }
int yak_client_recv_packet(YakClient *) { return -1; }
int yak_client_check_packet(YakClient *) { return -1; }
int yak_client_pull(YakClient *) { return -1; }
