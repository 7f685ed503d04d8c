#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a request costs the traced build switched off at run time beside the
# build without trace, counted instead of timed: the system calls (strace)
# and the user-space instructions (callgrind) of YAKv1.1 requests of 16 bytes
# against yak-peer, inside the test sandbox. As root, once bench/run.sh has
# configured the two builds.
#
#   bench/trace-off-count.sh [TRACED_DIR UNTRACED_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
traced=${1:-build-bench/traced}
untraced=${2:-build-bench/untraced}
n=200

if [ -z "${YAKV2_SANDBOX:-}" ]; then
    for tool in strace valgrind cc; do
        command -v "$tool" >/dev/null || { echo "trace-off-count: needs $tool" >&2; exit 1; }
    done
    cmake --build "$traced" -j 4 --target yakv2 yak-peer >/dev/null
    cmake --build "$untraced" -j 4 --target yakv2 >/dev/null
    exec tests/sandbox/sandbox.sh bash "$0" "$traced" "$untraced"
fi

tmp=$(mktemp -d /tmp/yakv2-trace-off.XXXXXX)
trap 'kill "$peer" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# N requests, the trace switched off first; the build decides the rest.
cat >"$tmp/requests.c" <<'C'
#include <stdlib.h>
#include <yakv2/log.h>
#include <yakv2/yak/client.h>
int main(int argc, char **argv)
{
    static const unsigned char request[16] = "0123456789abcde";
    static unsigned char reply[64];
    const int n = atoi(argv[1]);
    yakv2_set_trace(0);
    YakClient *c = yak_client_new("127.0.0.1", "20002", 0, 0, NULL, NULL);
    if (c == NULL)
        return 1;
    c->version = YAK_VERSION_1_1;
    if (yak_client_connect(c) != 0)
        return 1;
    for (int i = 0; i < n; i++) {
        ClientSourceBuffer src;
        ClientSinkBuffer snk;
        client_source_buffer_init(&src, request, sizeof(request));
        client_sink_buffer_init(&snk, reply, sizeof(reply));
        if (yak_client_request(c, 0x10, &src.base, &snk.base) != sizeof(request))
            return 2;
    }
    yak_client_disconnect(c);
    yak_client_free(c);
    return 0;
}
C
cc -O2 -Iinclude -o "$tmp/requests" "$tmp/requests.c" -L"$traced" -lyakv2
"$traced/tools/yak-peer" -q -H 127.0.0.1 -p 20002 >/dev/null 2>&1 &
peer=$!
for _ in $(seq 100); do
    ss -Htln 'sport = :20002' | grep -q . && break
    sleep 0.05
done

instructions() {
    LD_LIBRARY_PATH=$1 valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" \
        "$tmp/requests" "$2" 2>&1 | sed -n 's/.*Collected : //p'
}
echo "| library | system calls, $n requests | instructions per request |"
echo "|---|---|---:|"
for build in "$traced" "$untraced"; do
    label="without trace"
    [ "$build" = "$traced" ] && label="traced, switched off"
    LD_LIBRARY_PATH=$build strace -f -c -o "$tmp/calls" "$tmp/requests" "$n" 2>/dev/null ||
        { echo "trace-off-count: requests through $build failed" >&2; exit 1; }
    # Only the calls that grow with the requests: the loader's are the same for both.
    calls=$(awk '$NF ~ /^(sendto|recvfrom|write|writev|rt_sigprocmask|rt_sigpending|openat|connect|socket|close|newfstatat)$/ && $4 >= '"$n"' { print $NF " " $4 }' "$tmp/calls" |
        sort | paste -sd ',' | sed 's/,/, /g')
    one=$(instructions "$build" 1)
    many=$(instructions "$build" $((n + 1)))
    echo "| $label | ${calls:-none} | $(((many - one) / n)) |"
done
