// Connects over SSH in password mode as the sandbox's password user and
// says whether it got through; the SSH tests install it set-user-ID root
// and run it as that user.
#include <stdio.h>

#include "ssh_fixture.h"
#include "yakv2/yak/client.h"

int main()
{
    YakClient *c =
        yak_client_new(nullptr, nullptr, 1, 1, yakv2_ssh_test::kUser, yakv2_ssh_test::kPassword);
    if (!c)
        return 2;
    const int rc = c->connect(c);
    if (rc == 0)
        c->disconnect(c);
    yak_client_free(c);
    printf("%s\n", rc == 0 ? "connected" : "refused");
    return rc == 0 ? 0 : 1;
}
