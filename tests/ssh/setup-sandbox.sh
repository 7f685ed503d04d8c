#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prepares the test sandbox for the SSH tests. Only ever run inside
# tests/sandbox/sandbox.sh: it mounts over /root and /run and edits /etc,
# all of which are private to the sandbox there. Of the machine's /root, only
# .ssh is hidden.
#   setup-sandbox.sh SERVERS_DIR
# Leaves:
#   /etc/dropbear/id_rsa          the client key (OpenSSH form; libssh reads it)
#   /etc/dropbear/known_hosts     the server's ed25519 key for 127.0.0.1
#   /root/.ssh/authorized_keys    the client key, for root
#   user yaktest with the password "correct horse 7"
#   /run/yakv2-ssh/               sshd_config, host keys in both forms, a
#                                 second host key ("other") for the changed-key
#                                 case, the servers' logs, and slow-keys, with
#                                 which OpenSSH's public-key authentication on
#                                 port 2223 stalls
set -euo pipefail
# shellcheck source=../sandbox/bind-entry.sh
source "$(dirname "$0")/../sandbox/bind-entry.sh"
servers=$1
[ "${YAKV2_SANDBOX:-}" = 1 ] || { echo "setup-sandbox: not inside the sandbox" >&2; exit 1; }
# apt-get download fetched the servers for this machine's own architecture;
# their libraries are under its multiarch triplet.
triplet=$(gcc -print-multiarch)
export LD_LIBRARY_PATH=$servers/usr/lib/$triplet:$servers/usr/lib

# A fresh /run, and root's SSH settings out of reach of the machine's own keys
# and configuration: the tests put in /root/.ssh what they need (authorized
# keys, a default identity of their own). /root itself is a fresh tmpfs where
# every other entry of the machine's /root is bound back, so that a checkout
# or build under /root (where a clone as root lands) stays where the tests
# look for it.
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 755 /run/sshd /run/yakv2-ssh
state=/run/yakv2-ssh
home=$state/machine-home
mkdir "$home"
mount --rbind /root "$home"
mount -t tmpfs -o mode=755 tmpfs /root
shopt -s dotglob nullglob
for entry in "$home"/*; do
    [ "${entry##*/}" = .ssh ] || bind_entry "$entry" "/root/${entry##*/}"
done
shopt -u dotglob nullglob
umount --lazy "$home"
rmdir "$home"
mkdir -m 700 /root/.ssh

[ -d /etc/dropbear ] || mkdir -m 755 /etc/dropbear
ssh-keygen -q -t rsa -b 2048 -N '' -C yakv2-client -f /etc/dropbear/id_rsa
cp /etc/dropbear/id_rsa.pub /root/.ssh/authorized_keys
chmod 600 /root/.ssh/authorized_keys
for k in host other; do
    ssh-keygen -q -t ed25519 -N '' -C "yakv2-$k" -f "$state/$k"
done
"$servers/usr/bin/dropbearconvert" openssh dropbear "$state/host" "$state/host.dropbear" \
    >/dev/null 2>&1
echo "127.0.0.1 $(cut -d' ' -f1,2 "$state/host.pub")" >/etc/dropbear/known_hosts

# "*" rather than "!": a locked root may not log in even with a key.
sed -i 's/^root:[^:]*:/root:*:/' /etc/shadow
getent passwd sshd >/dev/null || {
    echo 'sshd:x:64999:65534::/run/sshd:/usr/sbin/nologin' >>/etc/passwd
    echo 'sshd:*:19000:0:99999:7:::' >>/etc/shadow
}
# The password is "correct horse 7".
echo 'yaktest:x:64998:64998::/:/bin/sh' >>/etc/passwd
echo 'yaktest:$6$yakv2salt$zo1sjtmv8xWG9qEW94ZO03VtAbRXb8uIx0M5LLIVKcX9FAKQR9k6SJdmVpL/iJSfxUXximJX.5x47sdVlbcpG1:19000:0:99999:7:::' >>/etc/shadow
echo 'yaktest:x:64998:' >>/etc/group
grep -qx /bin/sh /etc/shells || echo /bin/sh >>/etc/shells

# A key lookup that takes longer than any test waits: on port 2223 OpenSSH's
# public-key authentication stalls.
printf '#!/bin/sh\nexec sleep 60\n' >"$state/slow-keys"
chmod 755 "$state/slow-keys"

cat >"$state/sshd_config" <<CONF
ListenAddress 127.0.0.1:22
ListenAddress 127.0.0.1:2223
HostKey $state/host
PidFile none
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication yes
KbdInteractiveAuthentication no
AuthorizedKeysFile .ssh/authorized_keys
AllowTcpForwarding yes
StrictModes yes
LogLevel VERBOSE
Match LocalPort 2223
    AuthorizedKeysFile none
    AuthorizedKeysCommand $state/slow-keys
    AuthorizedKeysCommandUser root
CONF
