#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo session of scripts/run-example.sh: starts the reference peers,
# shows each tool at work as a shell session would, and stops the peers.
#   demo-session.sh PREFIX sandbox|loopback [WHY NOT IN THE SANDBOX]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
where=$2
why=${3:-}
bin=$prefix/bin
export PATH=$bin:$PATH
work=$prefix/demo
rm -rf "$work"
mkdir -p "$work/replies"
cd "$prefix" || exit 1

pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
# shellcheck source=start-peer.sh
source "$here/start-peer.sh"
start() {
    start_peer "$1" "$1" "${@:2}" || exit 1
}
show() {
    printf '\n$ %s\n' "$*"
    "$@"
}

head -c 4194304 /dev/urandom >"$work/request.bin"
head -c 4194304 /dev/urandom >"$work/replies/7"
printf 'uptime 42 days, 3 users\n' >"$work/replies/300"
lux_a=127.0.0.1
if [ "$where" = sandbox ]; then
    ip addr add 10.9.0.1/24 brd 10.9.0.255 dev lo
    ip addr add 10.9.0.2/24 brd 10.9.0.255 dev lo
    lux_a=10.9.0.1
    start "$work/lux-b.log" "$bin/lux-peer" -H 10.9.0.2 -b 10.9.0.255 --reply 0002cafe
    start "$work/lux-a.log" "$bin/lux-peer" -H 10.9.0.1 -b 10.9.0.255
else
    start "$work/lux-a.log" "$bin/lux-peer"
fi
start "$work/yak-peer.log" "$bin/yak-peer" --dir "$work/replies"
cd "$work" || exit 1
echo "peers: yak-peer --dir replies on 127.0.0.1:20002, lux-peer on $lux_a:20002"
[ "$where" = sandbox ] && echo "       and a second lux-peer on 10.9.0.2:20002, both on the broadcast 10.9.0.255"

show yak token

# The tools switch the library's trace off, so 4 MiB each way go at the
# speed of the protocol; --stats says how long it took.
show yak --stats request 7 -i request.bin -o reply.bin
echo "the peer saw: $(tail -n 1 yak-peer.log | cut -d' ' -f2-)"
cmp reply.bin replies/7 && echo "reply.bin is replies/7, byte for byte ($(wc -c <reply.bin) bytes)"

printf '\n$ printf '\''status?'\'' | yak -P 1.0 request 300 -i -\n'
printf 'status?' | yak -P 1.0 request 300 -i -
echo "the peer saw: $(tail -n 1 yak-peer.log | cut -d' ' -f2-)"

show lux -H "$lux_a" -d 68656c6c6f 16
echo
if [ "$where" = sandbox ]; then
    show lux -H 10.9.0.255 -w 1 -d 6869 16
else
    echo "(no broadcast discovery: $why)"
fi

echo
echo "The library's trace (its info lines and a hex dump of every packet) is off in"
echo "the tools: -v shows it on standard error, --log FILE writes it to a file. On a"
echo "small request it looks like this:"
printf '\n$ printf '\''status?'\'' | yak -v -P 1.0 request 300 -i - 2>&1 | head -n 12\n'
printf 'status?' | yak -v -P 1.0 request 300 -i - 2>"$work/trace.txt" >/dev/null
head -n 12 "$work/trace.txt"
echo "($(wc -l <"$work/trace.txt") lines in all for one small request; errors and warnings go to syslog"
echo " with the trace on or off)"
kill "${pids[@]}" 2>/dev/null
wait 2>/dev/null
pids=()
echo
echo "peers stopped"
echo
echo "In a program of your own the trace is on by default (every line to syslog, and"
echo "decorated to standard error): yakv2_set_trace(0) switches it off and"
echo "yakv2_set_log_handler() shows each message to the program first (see libyakv2(3));"
echo "YAKV2_TRACE=0 in the environment switches it off for a program that does neither."
echo
pc=$(find "$prefix" -name yakv2.pc -print -quit)
libdir=$(dirname "$(dirname "$pc")")
echo "To build against _install and run from it (the tools find the library by themselves):"
echo "  export PKG_CONFIG_PATH=${pc%/*} CMAKE_PREFIX_PATH=$prefix"
echo "  export PATH=$prefix/bin:\$PATH MANPATH=$prefix/share/man:"
echo "  cc app.c \$(pkg-config --cflags --libs yakv2) -Wl,-rpath,$libdir   # or LD_LIBRARY_PATH=$libdir"
