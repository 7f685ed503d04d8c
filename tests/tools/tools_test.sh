#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests of the installed command-line tools against the installed peers,
# inside the test sandbox (its own loopback, /dev/log and /etc).
#   tools_test.sh CASE PREFIX [ARG]
# CASE is one of: exits, bytes, terminal, quiet (ARG: the syslog-drain
# program), broadcast, ssh (ARG: the unpacked SSH servers). Exits 77
# (skipped) with the reason when the case cannot run here. YAKV2_TRACE=OFF
# in the environment: the library writes no info lines, and the checks of
# them say they are skipped.
set -uo pipefail

case_name=$1
prefix=$2
arg=${3:-}
bin=$prefix/bin
here=$(cd "$(dirname "$0")" && pwd)

if [ "${YAKV2_SANDBOX:-}" != 1 ]; then
    exec "$here/../sandbox/sandbox.sh" "$0" "$@"
fi

# The tools warn about a standard input that is a pipe nobody reads; the
# cases give one where they mean it.
exec </dev/null
work=$(mktemp -d /tmp/yakv2-tools.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A cross build's programs run under its emulator (qemu-ARCH-static -L
# SYSROOT, no binfmt_misc): the cases call them through wrappers of the same
# names, which exec the emulator, so a wrapper's process is the program's.
if [ -n "${YAKV2_EMULATOR:-}" ]; then
    mkdir "$work/emulated"
    wrap() {
        printf '#!/bin/sh\nexec %s %q "$@"\n' "$YAKV2_EMULATOR" "$1" >"$work/emulated/${1##*/}"
        chmod +x "$work/emulated/${1##*/}"
    }
    for program in "$bin"/*; do
        wrap "$program"
    done
    bin=$work/emulated
    case $case_name in
    quiet)
        wrap "$arg"
        arg=$bin/${arg##*/}
        ;;
    esac
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}
# expect NAME WANTED-STATUS COMMAND...: runs the command with its standard
# output and error kept in $work/out and $work/err.
expect() {
    local name=$1 want=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" = "$want" ]; then
        pass "$name (exit $got)"
    else
        fail "$name: exit $got, wanted $want; stderr: $(head -c 400 "$work/err")"
    fi
}

# qemu-mipsel hands a refused connect's SO_ERROR over untranslated (111,
# x86's ECONNREFUSED, where MIPS has 146): yak's refusal then reads "Unknown
# error 111" there, a fault of the emulator, not of the target.
refusal_text_untranslated() {
    case ${YAKV2_EMULATOR:-} in *qemu-mipsel*) return 0 ;; esac
    return 1
}

# start NAME PROGRAM ARGS...: runs a peer in the background, its output in
# $work/NAME.out and $work/NAME.err, and waits until it listens.
# shellcheck source=../../scripts/start-peer.sh
source "$here/../../scripts/start-peer.sh"
start() {
    start_peer "$work/$1.out" "$work/$1.err" "${@:2}" || exit 1
}

# stop_last: stops the most recently started peer.
stop_last() {
    kill "${pids[-1]}" 2>/dev/null
    wait "${pids[-1]}" 2>/dev/null
    unset 'pids[-1]'
}

# Files of random bytes by size.
payload() {
    local f=$work/payload.$1
    [ -f "$f" ] || head -c "$1" /dev/urandom >"$f"
    echo "$f"
}

# closed_stdout COMMAND...: runs the command with descriptor 1 closed.
closed_stdout() {
    "$@" >&-
}

# traced STRACE-ARGS...: strace, with LeakSanitizer (which cannot work under
# a tracer) left out of a sanitizer build's programs.
traced() {
    ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0" strace -qq "$@"
}

# json_is STATUS: standard output is one JSON object of that exit status,
# with a reason.
json_is() {
    jq -s -e --argjson status "$1" \
        'length == 1 and .[0].status == $status and (.[0].reason | length > 0)' \
        "$work/out" >/dev/null
}

# fifo_reader FIFO OUT: copies what FIFO gets to OUT in the background, and
# returns once the reader waits in its open for a writer ($reader is its
# process).
fifo_reader() {
    cat "$1" >"$2" &
    reader=$!
    for _ in $(seq 200); do
        [ "$(cat "/proc/$reader/wchan" 2>/dev/null)" = wait_for_partner ] && return
        sleep 0.01
    done
}

# complete_words TOOL WORD...: what the installed completion offers for the
# last WORD of the command line TOOL WORD..., one per line (bash-completion's
# _init_completion stood in for: only the word split is needed here).
complete_words() {
    bash -c '
        _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
            cur=${words[cword]}; prev=${words[cword-1]}; }
        compopt() { :; }
        source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _yakv2_tools
        printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/$1" "$@" |
        sort -u
}

# endless COMMAND...: feeds 64 MiB of zeros to the command's standard input;
# $work/feeder then holds the feeder's status, 141 (SIGPIPE) when the
# command stopped reading before the end.
endless() {
    { head -c 64M /dev/zero; echo $? >"$work/feeder"; } | "$@"
    return "${PIPESTATUS[1]}"
}

case_exits() {
    mkdir -p "$work/replies"
    head -c 100000 /dev/urandom >"$work/replies/8"
    start yak "$bin/yak-peer" --dir "$work/replies"
    start lux "$bin/lux-peer"
    start luxerr "$bin/lux-peer" -p 20003 --error-code 5
    head -c 1009 /dev/zero >"$work/1009"
    head -c 1008 /dev/zero >"$work/1008"
    head -c 8157 /dev/zero >"$work/8157"
    mkfifo "$work/fifo"
    big_hex=$(head -c 1009 /dev/zero | od -An -v -tx1 | tr -d ' \n')
    # One byte more than a YAKv1.1 request's signed 32-bit size holds.
    truncate -s 2G "$work/2g"
    # Names of two addresses (/etc is the sandbox's own), the first one where
    # nothing listens, or silent: the SYNs to 2001:db8:98::2 are routed to
    # lo, where no address takes them.
    ip addr add 2001:db8:97::1/128 dev lo
    ip -6 route add 2001:db8:98::/64 dev lo
    printf '%s\n' "::1 dual.test" "127.0.0.1 dual.test" "2001:db8:98::2 silent.test" \
        "127.0.0.1 silent.test" >>/etc/hosts

    # Bad usage: status 2, one line naming the problem with the --help hint,
    # and nothing sent (the peers below see no request).
    local before
    before=$(wc -l <"$work/yak.out")
    while IFS='|' read -r name command; do
        # shellcheck disable=SC2086
        expect "usage: $name" 2 $command </dev/null
        [ "$(wc -l <"$work/err")" = 1 ] && grep -q -- "--help" "$work/err" ||
            fail "usage: $name: message: $(cat "$work/err")"
        [ -s "$work/out" ] && fail "usage: $name: wrote to standard output"
    done <<EOF
unknown option (yak)|$bin/yak --bogus token
unknown option (lux)|$bin/lux --bogus 16
option without its value|$bin/yak token -t
no command|$bin/yak
unknown command|$bin/yak fetch 16
opcode out of range (yak)|$bin/yak request 65536
opcode not a number|$bin/yak request 0x1g
opcode out of range (lux)|$bin/lux 0x10000
negative opcode|$bin/lux -- -1
input file missing (yak)|$bin/yak request 16 -i $work/missing
input file missing (lux)|$bin/lux -i $work/missing 16
input is a directory|$bin/yak request 16 -i $work
output is a FIFO without a reader|$bin/yak request 16 -o $work/fifo
YAKv1.0 payload too large (file)|$bin/yak -P 1.0 request 16 -i $work/8157
payload too large (file)|$bin/lux -i $work/1009 16
payload too large (hex)|$bin/lux -d $big_hex 16
odd hex digits|$bin/lux -d abc 16
protocol other than 1.0 or 1.1|$bin/yak -P 2.0 token
token needs 1.1|$bin/yak -P 1.0 token
bad port|$bin/yak -p 70000 token
hex port (yak)|$bin/yak -p 0x4e22 token
hex port (lux)|$bin/lux -p 0x4e22 16
bad time-out|$bin/yak -t 1s token
--max-time of nothing|$bin/yak --max-time 0 token
--json with the reply on standard output|$bin/yak --json request 16
--count with token|$bin/yak --count 2 token
--count of nothing|$bin/yak --count 0 request 16
bad YAKV2_PORT|env YAKV2_PORT=0x4e22 $bin/yak token
hex port (lux-peer)|timeout 10 $bin/lux-peer -p 0x4e99
hex port (yak-peer)|timeout 10 $bin/yak-peer -p 0x4e99
unknown fault (yak-peer)|timeout 10 $bin/yak-peer --fault bogus=1
fault value out of range (lux-peer)|timeout 10 $bin/lux-peer --fault opcode=65536
bad ssh mode|$bin/yak --ssh agent token
password mode without a password|env -u YAKV2_SSH_PASSWORD $bin/yak --ssh password -u x token
password mode without a user|env -u YAKV2_SSH_USER YAKV2_SSH_PASSWORD=x $bin/yak --ssh password token
a user in the host|$bin/yak --ssh key -H someone@127.0.0.1 token
a user in the host (password mode)|env YAKV2_SSH_PASSWORD=x $bin/yak --ssh password -u x -H y@127.0.0.1 token
-b with a responder on 0.0.0.0|timeout 10 $bin/lux-peer -H 0.0.0.0 -p 20012 -b 127.255.255.255
output directory missing|$bin/yak request 16 -o $work/no/such/file
output a directory|$bin/yak request 16 -o $work
request file of 2 GiB|$bin/yak request 16 -i $work/2g
out with a broadcast|$bin/lux -H 255.255.255.255 -o $work/x 16
LUX to IPv6|$bin/lux -H ::1 16
log cannot be opened|$bin/yak --log $work/no/such/log token
EOF
    # -o '' names no file, and a loop of links none either.
    ln -s loop "$work/loop"
    for tool in yak lux; do
        local command=(request 16)
        [ "$tool" = lux ] && command=(16)
        expect "usage: -o '' ($tool)" 2 "$bin/$tool" -o '' "${command[@]}"
        grep -qxF "$tool: cannot write '': No such file or directory; try '$tool --help'" \
            "$work/err" || fail "-o '' ($tool): $(cat "$work/err")"
        expect "usage: -o a loop of links ($tool)" 2 "$bin/$tool" -o "$work/loop" "${command[@]}"
        grep -qxF "$tool: cannot write $work/loop: Too many levels of symbolic links; try '$tool --help'" \
            "$work/err" || fail "-o a loop ($tool): $(cat "$work/err")"
    done
    [ -L "$work/loop" ] || fail "-o a loop of links: the link was replaced"
    expect "usage: YAKv1.0 payload too large (standard input)" 2 \
        "$bin/yak" -P 1.0 request 16 -i - <"$work/8157"
    # Standard input is read no further than one byte past the limit.
    expect "usage: endless standard input (lux)" 2 endless "$bin/lux" -i - 16
    [ "$(cat "$work/feeder")" = 141 ] || fail "lux -i -: standard input was read to its end"
    expect "usage: endless standard input (yak -P 1.0)" 2 endless "$bin/yak" -P 1.0 request 16 -i -
    [ "$(cat "$work/feeder")" = 141 ] || fail "yak -P 1.0 -i -: standard input was read to its end"
    [ "$(wc -l <"$work/yak.out")" = "$before" ] || fail "a usage error reached the YAK peer"
    grep -q "opcode" "$work/lux.out" && fail "a usage error reached the LUX peer"

    # Failed exchanges: the status of the cause's class and one line naming
    # the failed step and why.
    while IFS='|' read -r name want command message; do
        # shellcheck disable=SC2086
        expect "$name" "$want" $command </dev/null
        local line
        line=$(head -n 1 "$work/err")
        if [ "$want" != 0 ] && [[ $command == "$bin/yak "* && $message == *"Connection refused" ]] &&
            refusal_text_untranslated; then
            echo "skipped: the text of $name (qemu-mipsel does not translate SO_ERROR)"
        elif [ "$want" != 0 ]; then
            [ "$(wc -l <"$work/err")" = 1 ] && [ "${line:0:${#message}}" = "$message" ] ||
                fail "$name: message: $(cat "$work/err")"
        fi
    done <<EOF
peer down (yak)|3|$bin/yak -p 20009 token|yak: connection to 127.0.0.1:20009 failed: Connection refused
peer down, IPv6|3|$bin/yak -H ::1 -p 20009 token|yak: connection to [::1]:20009 failed: Connection refused
peer down (lux)|3|$bin/lux -p 20009 -t 1 16|lux: request 0x0010 to 127.0.0.1:20009 failed: Connection refused
a name that does not resolve|3|$bin/yak -H no-such-host.invalid token|yak: cannot resolve no-such-host.invalid:
a name's second address|0|$bin/yak -H dual.test token|
a name's second address, the first silent|0|$bin/yak -H silent.test -t 0.5 token|
every address of a name refuses|3|$bin/yak -H dual.test -p 20009 token|yak: connection to dual.test:20009 failed: [::1]: Connection refused; 127.0.0.1: Connection refused
one address silent, one refusing|3|$bin/yak -H silent.test -p 20009 -t 0.5 token|yak: connection to silent.test:20009 failed: [2001:db8:98::2]: no reply within 0.5 s; 127.0.0.1: Connection refused
no reply for the opcode (--dir)|5|$bin/yak request 7|yak: request 0x0007 failed: the peer answered with error code 0x10
LUX reply with an error code|5|$bin/lux -p 20003 16|lux: request 0x0010 to 127.0.0.1:20003 failed: the peer answered with error code 0x05
a device that is full|1|$bin/yak request 8 -o /dev/full|yak: request 0x0008 failed: writing /dev/full: No space left on device
1008 bytes are not too many|0|$bin/lux -i $work/1008 16|
EOF
    # --json: one object for every outcome, the failures too.
    while IFS='|' read -r name want command; do
        # shellcheck disable=SC2086
        expect "--json: $name" "$want" $command
        json_is "$want" || fail "--json: $name: $(cat "$work/out")"
    done <<EOF
yak, refused|3|$bin/yak --json -p 20009 token
yak, every address refuses|3|$bin/yak --json -H dual.test -p 20009 token
yak, a name that does not resolve|3|$bin/yak --json -H no-such-host.invalid token
yak, an error code|5|$bin/yak --json request 7 -o $work/r
lux, refused|3|$bin/lux --json -p 20009 -t 1 16
lux, a name that does not resolve|3|$bin/lux --json -H no-such-host.invalid 16
EOF

    # A full file system: the reply never takes the name; the file that had
    # it before is left as it was, and no partial copy beside it.
    mkdir "$work/full"
    mount -t tmpfs -o size=64k tmpfs "$work/full"
    echo old >"$work/full/reply.bin"
    expect "a file system that is full" 1 "$bin/yak" request 8 -o "$work/full/reply.bin"
    grep -qxF "yak: request 0x0008 failed: writing $work/full/reply.bin: No space left on device" \
        "$work/err" && grep -qxF "yak: removed the partial reply; $work/full/reply.bin is as it was" \
        "$work/err" || fail "full file system: $(cat "$work/err")"
    [ "$(cat "$work/full/reply.bin")" = old ] && [ "$(ls -A "$work/full")" = reply.bin ] ||
        fail "full file system: left $(ls -A "$work/full"), reply.bin: $(head -c 20 "$work/full/reply.bin")"
    # A file name that is no UTF-8 keeps the --json object valid: its bytes
    # come back through Python's surrogateescape.
    expect "--json, a file name that is not UTF-8" 1 "$bin/yak" --json request 8 \
        -o "$work/full/"$'\xff'".bin"
    python3 -c 'import json, sys
o = json.loads(sys.stdin.buffer.read())
want = ("writing %s/\xff.bin: No space left on device" % sys.argv[1]).encode("latin-1")
assert o["status"] == 1 and o["reason"].encode("utf-8", "surrogateescape") == want, o' \
        "$work/full" <"$work/out" 2>"$work/python" ||
        fail "--json with a name not UTF-8: $(cat -A "$work/out") $(tail -n 1 "$work/python")"
    umount "$work/full"
    grep -q "opcode 0x0007 in 0 error 0x10" "$work/yak.out" || fail "--dir: no error line"

    # Standard output closed: a reply (or a peer's lines) meant for it fails
    # with status 1, and nothing else goes into a conversation in its place.
    before=$(wc -l <"$work/yak.out")
    local lux_before
    lux_before=$(wc -l <"$work/lux.out")
    while IFS='|' read -r name command; do
        # shellcheck disable=SC2086
        expect "closed standard output: $name" 1 closed_stdout $command
        grep -q "standard output is closed" "$work/err" || fail "closed $name: $(cat "$work/err")"
    done <<EOF
yak token|$bin/yak token
yak request|$bin/yak request 16 -o -
lux|$bin/lux 16
lux --json|$bin/lux --json -o $work/x 16
yak-peer|timeout 10 $bin/yak-peer -p 20013
lux-peer|timeout 10 $bin/lux-peer -p 20013
EOF
    [ "$(wc -l <"$work/yak.out")" = "$before" ] || fail "a closed standard output reached the YAK peer"
    [ "$(wc -l <"$work/lux.out")" = "$lux_before" ] || fail "a closed standard output reached the LUX peer"

    # The password leaves the environment once read (nothing started later
    # inherits it, and the process no longer shows it): seen while the SSH
    # connection waits for a server's banner that a silent listener never sends
    # (the YAK peer closes an association that begins with an SSH banner).
    # Under a cross build's emulator /proc shows the emulator's own copy of
    # the environment, which the program cannot reach.
    if [ -n "${YAKV2_EMULATOR:-}" ]; then
        echo "skipped: the password leaves the environment (the emulator keeps its own copy)"
    elif [ "${YAKV2_SSH:-ON}" = OFF ]; then
        echo "skipped: the password leaves the environment (built without SSH)"
    else
        perl -MSocket -e 'socket(my $l, PF_INET, SOCK_STREAM, 0) or die;
            setsockopt($l, SOL_SOCKET, SO_REUSEADDR, 1);
            bind($l, pack_sockaddr_in(20017, inet_aton("127.0.0.1"))) or die; listen($l, 4);
            accept(my $c, $l); sleep 10' &
        local silent=$!
        for _ in $(seq 100); do
            ss -tlnH '( sport = :20017 )' | grep -q . && break
            sleep 0.02
        done
        YAKV2_SSH_PASSWORD=hunter2-in-env "$bin/yak" --ssh password -u x -p 20017 -t 3 token \
            >/dev/null 2>&1 &
        local yak_pid=$! wiped=0
        for _ in $(seq 100); do
            tr '\0' '\n' <"/proc/$yak_pid/environ" >"$work/environ" 2>/dev/null || break
            # Once exec'd, the variable is there; its value, until read.
            grep -q "^YAKV2_SSH_PASSWORD=" "$work/environ" && ! grep -q hunter2-in-env "$work/environ" &&
                { wiped=1; break; }
            sleep 0.02
        done
        kill "$yak_pid" "$silent" 2>/dev/null
        wait "$yak_pid" "$silent"
        [ "$wiped" = 1 ] && pass "the password leaves the environment" ||
            fail "the password stays in the environment while connecting"
    fi

    # A second responder on an address in use fails as a second yak-peer does.
    expect "second lux-peer on 127.0.0.1:20002" 1 timeout 10 "$bin/lux-peer"
    grep -q "Address already in use" "$work/err" || fail "second lux-peer: $(cat "$work/err")"
    expect "second yak-peer on 127.0.0.1:20002" 1 timeout 10 "$bin/yak-peer"
    grep -q "Address already in use" "$work/err" || fail "second yak-peer: $(cat "$work/err")"

    # -t 0 looks once without waiting: a reply there by then is taken. strace
    # holds the look back until the peer has answered.
    if command -v strace >/dev/null && [ -z "${YAKV2_EMULATOR:-}" ]; then
        expect "lux -t 0 takes a reply that is there" 0 traced -o /dev/null -e trace=poll,ppoll \
            -e inject=poll,ppoll:delay_enter=300000:when=1 "$bin/lux" -t 0 -d 01 16
    else
        echo "skipped: lux -t 0 (needs strace, natively)"
    fi

    # Faults of the peer and a peer that stalls past the time-out: one line
    # with the library's reason; with --log the library's own lines are in
    # the file.
    stop_last
    stop_last
    stop_last
    while IFS='|' read -r fault want message; do
        start yak "$bin/yak-peer" --fault "$fault"
        expect "peer fault $fault" "$want" "$bin/yak" -t 1 --log "$work/log" request 16 \
            -i "$(payload 100)"
        [ "$(wc -l <"$work/err")" = 1 ] && grep -q "^yak: .* failed: $message" "$work/err" ||
            fail "fault $fault: message: $(cat "$work/err")"
        # A stalled connect may end by the tool's own bound before the
        # library's wait times out: then the library has nothing to say.
        [ "$want" = 4 ] || grep -q "Error" "$work/log" || fail "fault $fault: no library error in the log"
        stop_last
    done <<EOF
bad-checksum|1|Received YAK packet with wrong payload
reply-checksum|1|Checksum mismatched
close-mid-packet|1|Peer closed the connection
wrong-tid|1|Transaction ID mismatched
stall=5000|4|no reply within 1 s
EOF
    # -t bounds the connect, fractions too: a peer that never associates,
    # and a host that never answers.
    start yak "$bin/yak-peer" --fault stall=5000
    expect "YAK connect time-out of a fraction" 4 "$bin/yak" -t 0.4 token
    grep -qxF "yak: connection to 127.0.0.1:20002 failed: no reply within 0.4 s" "$work/err" ||
        fail "yak -t 0.4: $(cat "$work/err")"
    # Routed to lo, 10.98.0.2 is no address of this namespace: the SYNs vanish.
    ip route add 10.98.0.0/24 dev lo
    expect "YAK connect to a silent host" 4 "$bin/yak" -H 10.98.0.2 -t 0.5 token
    grep -qxF "yak: connection to 10.98.0.2:20002 failed: no reply within 0.5 s" "$work/err" ||
        fail "silent host: $(cat "$work/err")"
    # --max-time bounds the whole command, whatever it waits for.
    expect "YAK --max-time" 4 "$bin/yak" -t 10 --max-time 0.3 token
    grep -qxF "yak: gave up after 0.3 s (--max-time)" "$work/err" ||
        fail "yak --max-time: $(cat "$work/err")"
    expect "YAK --max-time, --json" 4 "$bin/yak" --json -t 10 --max-time 0.3 token
    json_is 4 && jq -e '.reason == "gave up after 0.3 s (--max-time)"' "$work/out" >/dev/null ||
        fail "yak --max-time --json: $(cat "$work/out")"
    stop_last
    # What the yak-peer(1) example of a stall shows is what the tools do.
    local page=$prefix/share/man/man1/yak-peer.1 shown
    shown=$(sed -n '/^\$ yak \\-p 20003 \\-t 1 token; echo \$?$/,/^\.fi$/p' "$page" | sed '1d;$d')
    start once "$bin/yak-peer" -p 20003 --fault stall=5000 --once
    [ -n "$shown" ] && [ "$("$bin/yak" -p 20003 -t 1 token 2>&1; echo $?)" = "$shown" ] &&
        pass "the yak-peer(1) example" || fail "the yak-peer(1) example shows: $shown"
    stop_last
    # The spoiled reply must arrive within the wait for its refusal to be
    # logged (the tool's own wait logs nothing): a loaded machine can take
    # longer than a second to schedule the peer.
    start lux "$bin/lux-peer" --fault bad-checksum
    expect "LUX peer fault bad-checksum" 1 "$bin/lux" -t 3 --log "$work/log" 16
    grep -q "Error: Received LUX packet with wrong checksum" "$work/log" ||
        fail "lux --log: $(head -c 300 "$work/log")"
    grep -q "^lux: request 0x0010 to 127.0.0.1:20002 failed: Received LUX packet with wrong checksum" \
        "$work/err" || fail "lux bad checksum: $(cat "$work/err")"
    expect "LUX -v" 1 "$bin/lux" -t 3 -v 16
    grep -q "lux(.*Error: Received LUX packet with wrong checksum" "$work/err" ||
        fail "lux -v: $(head -c 300 "$work/err")"
    expect "LUX peer fault bad-checksum, --json" 1 "$bin/lux" --json -t 3 16
    json_is 1 || fail "lux bad checksum --json: $(cat "$work/out")"
    stop_last
    # A reply to another opcode is refused as the only reply: status 1, with why.
    start lux "$bin/lux-peer" --fault opcode=17
    expect "LUX reply with another opcode" 1 "$bin/lux" -t 1 16
    grep -qxF "lux: request 0x0010 to 127.0.0.1:20002 failed: Received LUX packet with mismatched opcode (0x0011)" \
        "$work/err" || fail "lux, another opcode: $(cat "$work/err")"
    stop_last
    start lux "$bin/lux-peer" --fault silent
    while IFS='|' read -r name command message; do
        # shellcheck disable=SC2086
        expect "$name" 4 $command </dev/null
        grep -qxF "$message" "$work/err" || fail "$name: $(cat "$work/err")"
    done <<EOF
LUX time-out|$bin/lux -t 1 16|lux: request 0x0010 to 127.0.0.1:20002 failed: no reply within 1 s
LUX time-out of a fraction|$bin/lux -t 0.3 16|lux: request 0x0010 to 127.0.0.1:20002 failed: no reply within 0.3 s
LUX --max-time|$bin/lux -t 10 --max-time 0.3 16|lux: gave up after 0.3 s (--max-time)
EOF
    for limit in "-t 0.3" "-t 10 --max-time 0.3"; do
        # shellcheck disable=SC2086
        expect "LUX $limit, --json" 4 "$bin/lux" --json $limit 16
        json_is 4 || fail "lux $limit --json: $(cat "$work/out")"
    done
}

case_bytes() {
    mkdir -p "$work/replies"
    start yak "$bin/yak-peer" -H 127.0.0.5 -p 20004
    # Exactly the reply's bytes on standard output, through files and pipes.
    for size in 1 8156 8157 5242880; do
        f=$(payload "$size")
        expect "file to file, $size bytes" 0 "$bin/yak" -q -H 127.0.0.5 -p 20004 request 16 -i "$f" -o "$work/r"
        cmp -s "$f" "$work/r" || fail "file to file, $size bytes: reply differs"
        expect "pipe to pipe, $size bytes" 0 bash -c \
            "cat '$f' | '$bin/yak' -q -H 127.0.0.5 -p 20004 request 0x10 -i - | cat > '$work/r'"
        cmp -s "$f" "$work/r" || fail "pipe to pipe, $size bytes: reply differs"
        expect "file to -o -, $size bytes" 0 "$bin/yak" -q -H 127.0.0.5 -p 20004 request 16 -i "$f" -o -
        cmp -s "$f" "$work/out" || fail "file to -o -, $size bytes: reply differs"
    done
    for size in 0 1; do
        f=$(payload "$size")
        expect "YAKv1.0 pipe, $size bytes" 0 bash -c \
            "'$bin/yak' -P 1.0 -H 127.0.0.5 -p 20004 request 16 -i - < '$f' | cat > '$work/r'"
        cmp -s "$f" "$work/r" || fail "YAKv1.0 pipe, $size bytes: reply differs"
        echo stale >"$work/r"
        expect "YAKv1.0 file to file, $size bytes" 0 "$bin/yak" -P 1.0 -H 127.0.0.5 -p 20004 \
            request 16 -i "$f" -o "$work/r"
        cmp -s "$f" "$work/r" || fail "YAKv1.0 file, $size bytes: reply differs"
    done
    grep -q "YAKv1.0 type 0 opcode 0x0010 in 1 out 1" "$work/yak.out" || fail "no YAKv1.0 request seen"
    # An output that is no regular file takes the reply as standard output does.
    f=$(payload 8157)
    expect "reply to /dev/null" 0 "$bin/yak" -q -H 127.0.0.5 -p 20004 request 16 -i "$f" -o /dev/null
    expect "reply to /dev/stdout" 0 bash -c \
        "'$bin/yak' -q -H 127.0.0.5 -p 20004 request 16 -i '$f' -o /dev/stdout | cat > '$work/r'"
    cmp -s "$f" "$work/r" || fail "reply to /dev/stdout: reply differs"
    # A FIFO gets the reply as it arrives, its reader one end of file, after it.
    mkfifo "$work/ofifo"
    f=$(payload 100000)
    fifo_reader "$work/ofifo" "$work/fifo.out"
    expect "reply to a FIFO" 0 "$bin/yak" -q -H 127.0.0.5 -p 20004 request 16 -i "$f" \
        -o "$work/ofifo"
    wait "$reader"
    cmp -s "$f" "$work/fifo.out" || fail "reply to a FIFO: reply differs"
    # A pipe whose reader has gone: the write fails (exit 1), no SIGPIPE kill.
    mkfifo "$work/gone"
    closed_pipe() {
        exec 3<>"$work/gone" 4>"$work/gone" 3<&-
        "$@" >&4
        local rc=$?
        exec 4>&-
        return $rc
    }
    expect "YAK reply to a closed pipe" 1 closed_pipe "$bin/yak" -q -H 127.0.0.5 -p 20004 request 16 \
        -i "$(payload 100000)"
    grep -qx "yak: request 0x0010 failed: writing standard output: Broken pipe" "$work/err" ||
        fail "YAK closed pipe: $(cat "$work/err")"
    # A non-blocking pipe that fills is waited on, not taken for a failure.
    nonblocking_pipe() {
        perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die;
                         exec @ARGV or die' "$@" | { sleep 0.2; cat; } >"$work/r"
        return "${PIPESTATUS[0]}"
    }
    f=$(payload 1000000)
    expect "non-blocking standard output" 0 nonblocking_pipe "$bin/yak" -q -H 127.0.0.5 -p 20004 \
        request 16 -i "$f"
    cmp -s "$f" "$work/r" || fail "non-blocking standard output: reply differs"
    # An empty YAKv1.1 reply is refused by the library: nothing on standard output.
    expect "YAKv1.1 empty reply" 1 "$bin/yak" -H 127.0.0.5 -p 20004 request 16
    [ -s "$work/out" ] && fail "YAKv1.1 empty reply: wrote to standard output"
    expect "business type" 0 "$bin/yak" -H 127.0.0.5 -p 20004 --type 7 request 16 -i "$(payload 1)"
    grep -q "YAKv1.1 type 7 opcode 0x0010" "$work/yak.out" || fail "--type 7 not seen by the peer"
    expect "token" 0 "$bin/yak" -H 127.0.0.5 -p 20004 token
    grep -Eqx '[0-9a-f]{64}' "$work/out" || fail "token: $(cat "$work/out")"
    cp "$work/out" "$work/token1"
    expect "second token" 0 "$bin/yak" -H 127.0.0.5 -p 20004 token
    cmp -s "$work/out" "$work/token1" && fail "two connections were given the same token"
    if [ "${YAKV2_TRACE:-ON}" = OFF ]; then
        echo "skipped: -v and --log show the library's trace (the library is built with YAKV2_TRACE=OFF)"
        expect "-V names the build" 0 "$bin/yak" -V
        grep -qx "yak [0-9.]* (libyakv2, built without trace)" "$work/out" || fail "-V: $(cat "$work/out")"
    else
        expect "verbose keeps the library's lines" 0 "$bin/yak" -v -H 127.0.0.5 -p 20004 token
        grep -q "yak(.*Info" "$work/err" || fail "-v: no library lines on standard error"
        expect "--log has the trace" 0 "$bin/yak" --log "$work/log" -H 127.0.0.5 -p 20004 token
        grep -q "yak(.*Info" "$work/log" && [ ! -s "$work/err" ] ||
            fail "--log: $(head -c 200 "$work/log") / $(head -c 200 "$work/err")"
        expect "-v with --log: both" 0 "$bin/yak" -v --log "$work/log" -H 127.0.0.5 -p 20004 token
        grep -q "yak(.*Info" "$work/log" && grep -q "yak(.*Info" "$work/err" ||
            fail "-v --log: $(head -c 200 "$work/log") / $(head -c 200 "$work/err")"
        expect "-V names the build" 0 "$bin/yak" -V
        grep -qx "yak [0-9.]* (libyakv2, traced build)" "$work/out" || fail "-V: $(cat "$work/out")"
    fi
    # Not on a terminal, the library's lines come without colour.
    expect "-v to a file" 3 "$bin/yak" -v -p 20009 token
    grep -q "yak(.*Error" "$work/err" && ! grep -q $'\033' "$work/err" ||
        fail "-v to a file: $(cat -A "$work/err" | head -c 300)"
    expect "quiet by default" 0 "$bin/yak" -H 127.0.0.5 -p 20004 token
    [ -s "$work/err" ] && fail "default: standard error not empty: $(head -c 200 "$work/err")"

    # --count repeats the request in one association; --json and --stats
    # report it.
    local seen
    seen=$(grep -c "opcode 0x0010" "$work/yak.out")
    expect "--count 3 --json --stats" 0 "$bin/yak" -H 127.0.0.5 -p 20004 --count 3 --json --stats \
        request 16 -i "$(payload 1000)" -o "$work/r"
    jq -e '.command == "request" and .opcode == 16 and .request_size == 1000
           and .reply_size == 1000 and .count == 3 and .status == 0 and .reason == ""
           and .time_min <= .time and .time <= .time_max and .rate > 0' "$work/out" >/dev/null ||
        fail "--json: $(cat "$work/out")"
    grep -q "^yak: 3 requests 0x0010: 1000 B out, 1000 B in each; min .* median .* max" "$work/err" ||
        fail "--stats: $(cat "$work/err")"
    [ "$(grep -c "opcode 0x0010" "$work/yak.out")" = $((seen + 3)) ] || fail "--count 3: not 3 requests"
    cmp -s "$(payload 1000)" "$work/r" || fail "--count: reply differs"
    expect "--json of a failure" 3 "$bin/yak" --json -p 20009 token
    reason='"Connection refused"'
    if refusal_text_untranslated; then
        echo "skipped: the reason of --json's failure (qemu-mipsel does not translate SO_ERROR)"
        reason=.reason
    fi
    jq -e ".command == \"token\" and .status == 3 and .reason == $reason" "$work/out" \
        >/dev/null || fail "--json failure: $(cat "$work/out")"

    # Where the peer is: the environment's defaults, a name, IPv6.
    expect "YAKV2_HOST and YAKV2_PORT" 0 env YAKV2_HOST=127.0.0.5 YAKV2_PORT=20004 "$bin/yak" token
    echo "127.0.0.5 yak-peer.test" >>/etc/hosts
    expect "a host name" 0 "$bin/yak" -H yak-peer.test -p 20004 token
    expect "LUX keeps to IPv4 with a name" 3 "$bin/lux" -H yak-peer.test -p 20009 -t 1 16
    grep -qxF "lux: request 0x0010 to yak-peer.test (127.0.0.5):20009 failed: Connection refused" \
        "$work/err" || fail "lux with a name: $(cat "$work/err")"
    stop_last
    start yak6 "$bin/yak-peer" -H ::1 -p 20004
    f=$(payload 100000)
    expect "IPv6" 0 "$bin/yak" -H ::1 -p 20004 request 16 -i "$f" -o "$work/r"
    cmp -s "$f" "$work/r" || fail "IPv6: reply differs"
    stop_last
    start yak "$bin/yak-peer" -H 127.0.0.5 -p 20004

    # -i takes a FIFO or a process substitution, read whole first.
    expect "-i a process substitution" 0 bash -c \
        "'$bin/yak' -H 127.0.0.5 -p 20004 request 16 -i <(cat '$f') -o '$work/r'"
    cmp -s "$f" "$work/r" || fail "-i <(...): reply differs"
    mkfifo "$work/in.fifo"
    cat "$f" >"$work/in.fifo" &
    expect "-i a FIFO" 0 "$bin/yak" -H 127.0.0.5 -p 20004 request 16 -i "$work/in.fifo" -o "$work/r"
    cmp -s "$f" "$work/r" || fail "-i FIFO: reply differs"
    expect "usage: YAKv1.0 payload too large (FIFO)" 2 bash -c \
        "'$bin/yak' -P 1.0 -H 127.0.0.5 -p 20004 request 16 -i <(head -c 8157 /dev/zero)"
    # A pipe on standard input that -i does not name is not sent: the tool says so.
    expect "a pipe nobody reads" 0 bash -c "echo data | '$bin/yak' -P 1.0 -H 127.0.0.5 -p 20004 request 16"
    grep -q "^yak: warning: standard input is a pipe, but the request is sent without it" "$work/err" ||
        fail "no warning for the pipe: $(cat "$work/err")"
    expect "a pipe -i - reads" 0 bash -c "echo data | '$bin/yak' -P 1.0 -H 127.0.0.5 -p 20004 request 16 -i -"
    [ -s "$work/err" ] && fail "-i -: $(cat "$work/err")"

    # The reply takes the file's name once whole: a file there before is
    # replaced with its mode kept, through a symbolic link its target.
    echo old >"$work/kept"
    chmod 640 "$work/kept"
    ln -s kept "$work/link"
    expect "-o replaces a file through a link" 0 "$bin/yak" -H 127.0.0.5 -p 20004 request 16 \
        -i "$f" -o "$work/link"
    cmp -s "$f" "$work/kept" && [ -L "$work/link" ] && [ "$(stat -c %a "$work/kept")" = 640 ] ||
        fail "-o through a link: $(ls -l "$work/kept" "$work/link")"
    [ -z "$(find "$work" -maxdepth 1 -name '.kept.*')" ] || fail "a temporary file was left"
    # A link to a file that is not there yet makes the file where the link
    # leads (a relative link from the link's own folder), and stays a link.
    mkdir -p "$work/links/sub"
    while IFS='|' read -r name link target made; do
        rm -f "$work/links/made" "$work/links/sub/made"
        ln -sfn "$target" "$work/links/$link"
        expect "-o $name" 0 "$bin/yak" -H 127.0.0.5 -p 20004 request 16 -i "$f" \
            -o "$work/links/$link"
        [ -L "$work/links/$link" ] && cmp -s "$f" "$work/links/$made" &&
            [ -z "$(find "$work/links" -name '.made.*')" ] ||
            fail "-o $name: $(cd "$work/links" && ls -lR)"
    done <<EOF
a dangling link|dangling|made|made
a dangling link up a folder|sub/up|../made|made
a dangling link into a folder|down|sub/made|sub/made
an absolute dangling link|absolute|$work/links/made|made
a chain of links, the last dangling|chain|dangling|made
EOF
    stop_last

    # SIGTERM in the middle of a transfer: the partial reply is removed and
    # the file there before left as it was.
    start slow "$bin/yak-peer" -H 127.0.0.5 -p 20004 --delay 20
    echo old >"$work/kept"
    "$bin/yak" -H 127.0.0.5 -p 20004 request 16 -i "$(payload 1048576)" -o "$work/kept" \
        2>"$work/err" &
    local yak_pid=$! rc
    for _ in $(seq 200); do
        [ -n "$(find "$work" -maxdepth 1 -name '.kept.*')" ] && break
        sleep 0.02
    done
    sleep 0.2
    kill -TERM "$yak_pid"
    wait "$yak_pid"
    rc=$?
    [ "$rc" = 143 ] && grep -qx "yak: interrupted by SIGTERM" "$work/err" &&
        grep -qxF "yak: removed the partial reply; $work/kept is as it was" "$work/err" &&
        [ "$(cat "$work/kept")" = old ] && [ -z "$(find "$work" -maxdepth 1 -name '.kept.*')" ] &&
        pass "SIGTERM removes the partial reply" ||
        fail "SIGTERM: exit $rc, $(cat "$work/err"), left $(find "$work" -maxdepth 1 -name '.kept*')"
    stop_last

    # A stop ends a session blocked on a client that does not read: the
    # client asks for associations without reading the answers, through
    # small buffers (this namespace's own), until the peer's sends block.
    local wmem
    wmem=$(cat /proc/sys/net/ipv4/tcp_wmem)
    echo "4096 16384 16384" >/proc/sys/net/ipv4/tcp_wmem
    start flooded "$bin/yak-peer" -p 20015 -q
    perl -MSocket -e 'socket(my $s, PF_INET, SOCK_STREAM, 0) or die;
        setsockopt($s, SOL_SOCKET, SO_RCVBUF, 4096);
        connect($s, pack_sockaddr_in(20015, inet_aton("127.0.0.1"))) or die;
        my $m = "\x01\x01\x01\x00" x 16384; while (syswrite($s, $m)) {}' &
    local flooder=$!
    # Blocked once neither queue moves any more.
    local queues seen=
    for _ in $(seq 100); do
        queues=$(ss -tnH state established '( sport = :20015 )' | awk '{ print $1, $2 }')
        [ -n "$queues" ] && [ "$queues" = "$seen" ] && break
        seen=$queues
        sleep 0.2
    done
    kill -TERM "${pids[-1]}"
    for _ in $(seq 100); do
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "${pids[-1]}" 2>/dev/null; then
        fail "yak-peer still runs after SIGTERM with a client not reading"
        kill -KILL "${pids[-1]}"
    else
        pass "SIGTERM ends a session whose client does not read"
    fi
    stop_last
    kill "$flooder" 2>/dev/null
    wait "$flooder" 2>/dev/null
    echo "$wmem" >/proc/sys/net/ipv4/tcp_wmem

    # SIGUSR1 and SIGUSR2 after the library's handlers are gone are ignored.
    # strace holds the tool after its last sigaction (log_close putting back
    # SIGUSR2's action, the count taken from a first run), and both signals
    # are sent then.
    local rt_sigaction
    case $(uname -m) in
    x86_64) rt_sigaction=13 ;;
    aarch64) rt_sigaction=134 ;;
    *) rt_sigaction= ;;
    esac
    if ! command -v strace >/dev/null || [ -z "$rt_sigaction" ] || [ -n "${YAKV2_EMULATOR:-}" ]; then
        echo "skipped: the signals at exit (needs strace, natively on x86_64 or aarch64)"
    else
        for tool in "yak -p 20009 token" "lux -p 20009 -t 0 16"; do
            # shellcheck disable=SC2086
            traced -o "$work/trace" -e trace=rt_sigaction -e signal=none $bin/$tool >/dev/null 2>&1
            local last tracer child="" held=0
            last=$(grep -c rt_sigaction "$work/trace")
            # shellcheck disable=SC2086
            ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0" strace -qq -o /dev/null \
                -e trace=rt_sigaction -e signal=none \
                -e inject=rt_sigaction:delay_exit=500000:when="$last" $bin/$tool >/dev/null 2>&1 &
            tracer=$!
            # Held in a sigaction of SIGUSR2 (12), where both signals are
            # safe to send: the last one, by the time it lasts.
            for _ in $(seq 100); do
                child=$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null)
                child=${child%% *}
                if [ -n "$child" ] &&
                    [ "$(cut -d' ' -f1,2 "/proc/$child/syscall" 2>/dev/null)" = "$rt_sigaction 0xc" ]; then
                    held=1
                    break
                fi
                sleep 0.02
            done
            [ "$held" = 1 ] && kill -USR1 "$child" && kill -USR2 "$child"
            wait "$tracer"
            local rc=$?
            [ "$held" = 1 ] && [ "$rc" -lt 128 ] && pass "${tool%% *}: SIGUSR1 and SIGUSR2 at exit ignored" ||
                fail "${tool%% *}: status $rc after SIGUSR1 and SIGUSR2 at exit (held there: $held)"
        done
    fi

    # --once: the peer ends with its first connection.
    start once "$bin/yak-peer" --once
    expect "token from a --once peer" 0 "$bin/yak" token
    for _ in $(seq 100); do
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "${pids[-1]}" 2>/dev/null && fail "yak-peer --once still runs after its connection"
    wait "${pids[-1]}" || fail "yak-peer --once: exit $?"
    unset 'pids[-1]'

    for tool in yak lux yak-peer lux-peer; do
        "$bin/$tool" --help | grep -q "^usage: $tool" && "$bin/$tool" -V | grep -q "^$tool [0-9]" ||
            fail "$tool: --help or -V"
    done

    # The installed completion offers every long option each tool's --help
    # lists, and every fault each peer's --help names.
    local completion=$prefix/share/bash-completion/completions
    for tool in yak lux yak-peer lux-peer; do
        [ -f "$completion/$tool" ] || { fail "no completion installed for $tool"; continue; }
        missing=$(comm -23 <("$bin/$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u) \
            <(complete_words "$tool" --))
        [ -z "$missing" ] && pass "completion of $tool's options" ||
            fail "completion of $tool lacks: $missing"
    done
    "$bin/yak-peer" --help | sed -n 's/^Faults: //p' | tr ' ' '\n' | sort -u >"$work/faults.yak-peer"
    # lux-peer names them in its --fault line: "bad-checksum, opcode=N, ...".
    "$bin/lux-peer" --help | tr -s ' \n' ' ' | sed -n 's/.*spoil every reply: \(.*\) -q, --quiet.*/\1/p' |
        tr -d ',' | tr ' ' '\n' | sed 's/=N$/=/' | sort -u >"$work/faults.lux-peer"
    for tool in yak-peer lux-peer; do
        complete_words "$tool" --fault "" >"$work/offered"
        [ -s "$work/faults.$tool" ] && cmp -s "$work/faults.$tool" "$work/offered" &&
            pass "completion of $tool's faults" ||
            fail "completion of $tool --fault: $(cat "$work/offered") for $(cat "$work/faults.$tool")"
    done
    # Without bash-completion a TAB completes nothing, and says nothing.
    local bare
    bare=$(bash -c 'source "$1"; COMP_WORDS=(yak --); COMP_CWORD=1; _yakv2_tools
        echo "$? ${#COMPREPLY[@]}"' _ "$completion/yak" 2>&1)
    [ "$bare" = "0 0" ] && pass "completion without bash-completion" ||
        fail "completion without bash-completion: $bare"

    # --dir: opcode N answers with DIR/N.
    mkdir -p "$work/dir"
    cp "$(payload 5242880)" "$work/dir/7"
    printf 'hello\n' >"$work/dir/300"
    start yak "$bin/yak-peer" --dir "$work/dir"
    expect "--dir, 5 MiB reply" 0 "$bin/yak" -q request 7 -o "$work/r"
    cmp -s "$work/dir/7" "$work/r" || fail "--dir: reply differs from the file"
    expect "--dir, hex opcode" 0 "$bin/yak" request 0x12c
    [ "$(cat "$work/out")" = hello ] || fail "--dir 300: $(cat "$work/out")"
    stop_last

    # LUX: sizes up to a full datagram, by hex, file and pipe.
    start lux "$bin/lux-peer" -p 20005
    for size in 0 1 1008; do
        f=$(payload "$size")
        expect "LUX file to file, $size bytes" 0 "$bin/lux" -p 20005 -i "$f" -o "$work/r" 16
        cmp -s "$f" "$work/r" || fail "LUX file, $size bytes: reply differs"
        expect "LUX pipe to pipe, $size bytes" 0 bash -c \
            "cat '$f' | '$bin/lux' -p 20005 -i - 16 | cat > '$work/r'"
        cmp -s "$f" "$work/r" || fail "LUX pipe, $size bytes: reply differs"
    done
    expect "LUX --stats" 0 "$bin/lux" -p 20005 --stats -d 6869 16
    grep -q "^lux: request 0x0010: 2 B out; 1 reply, the first after [0-9.]* ms" "$work/err" ||
        fail "lux --stats: $(cat "$work/err")"
    expect "LUX -i a process substitution" 0 bash -c "'$bin/lux' -p 20005 -i <(printf hello) 16"
    [ "$(cat "$work/out")" = hello ] || fail "LUX -i <(...): $(cat "$work/out")"
    expect "LUX hex payload" 0 "$bin/lux" -p 20005 -d "68:65 6c6c6f" 16
    [ "$(cat "$work/out")" = hello ] || fail "LUX -d: $(cat "$work/out")"
    expect "LUX reply to /dev/null" 0 "$bin/lux" -p 20005 -d 6869 -o /dev/null 16
    fifo_reader "$work/ofifo" "$work/fifo.out"
    expect "LUX reply to a FIFO" 0 "$bin/lux" -p 20005 -d 6869 -o "$work/ofifo" 16
    wait "$reader"
    [ "$(cat "$work/fifo.out")" = hi ] || fail "LUX reply to a FIFO: $(cat "$work/fifo.out")"
    expect "LUX reply to a closed pipe" 1 closed_pipe "$bin/lux" -p 20005 -d 6869 16
    grep -q "failed: writing standard output: Broken pipe" "$work/err" ||
        fail "LUX closed pipe: $(cat "$work/err")"
    expect "LUX unicast JSON" 0 "$bin/lux" -p 20005 --json -d 0001ff 0x20
    jq -e '.address == "127.0.0.1" and .port == 20005 and .size == 3 and .opcode == 32
           and .error_code == 0 and .payload == "0001ff"' "$work/out" >/dev/null ||
        fail "LUX --json: $(cat "$work/out")"
    stop_last
    start lux "$bin/lux-peer" -p 20005 --reply cafe --delay 100
    expect "LUX fixed reply" 0 "$bin/lux" -p 20005 -o - 16
    [ "$(od -An -tx1 "$work/out" | tr -d ' \n')" = cafe ] || fail "--reply: $(od -An -tx1 "$work/out")"
    stop_last

    # --delay holds back only the answer it is for: six clients at once, each
    # waiting three times the delay, all have their replies (one after the
    # other would leave the last ones without).
    start lux "$bin/lux-peer" -p 20005 -q --delay 1000
    start yak "$bin/yak-peer" -p 20011 -q --delay 500
    local many=()
    for i in 1 2 3 4 5 6; do
        "$bin/lux" -p 20005 -t 3 -d 01 16 >/dev/null 2>"$work/delay.lux.$i" &
        many+=($!)
        "$bin/yak" -p 20011 -t 3 token >/dev/null 2>"$work/delay.yak.$i" &
        many+=($!)
    done
    local late=0
    for p in "${many[@]}"; do
        wait "$p" || late=$((late + 1))
    done
    [ "$late" = 0 ] && pass "--delay does not hold back other clients" ||
        fail "--delay: $late of 12 clients failed: $(cat "$work"/delay.*)"
}

case_terminal() {
    start yak "$bin/yak-peer"
    f=$(payload 2097152)
    printf 'text reply\n' >"$work/text"
    # script(1) gives the command a pseudo-terminal for its standard streams.
    tty() {
        script -qec "$1" /dev/null >"$work/tty" 2>&1
    }
    tty "'$bin/yak' -q request 16 -i '$f' -o '$work/r'"
    grep -q "push \[" "$work/tty" && grep -q "pull \[" "$work/tty" &&
        grep -q "2.0 MiB of 2.0 MiB" "$work/tty" && pass "progress drawn on a terminal" ||
        fail "no progress on a terminal: $(head -c 300 "$work/tty")"
    cmp -s "$f" "$work/r" || fail "terminal: reply differs"
    tty "'$bin/yak' -q --no-progress request 16 -i '$f' -o '$work/r'"
    grep -q "MiB" "$work/tty" && fail "--no-progress drew: $(head -c 300 "$work/tty")" ||
        pass "--no-progress"
    tty "'$bin/yak' request 16 -i '$(payload 1000)' -o '$work/r'"
    grep -q "MiB\|KiB" "$work/tty" && fail "progress for 1000 bytes" || pass "no progress below 1 MiB"
    "$bin/yak" -q request 16 -i "$f" -o "$work/r" 2>"$work/err" </dev/null
    [ -s "$work/err" ] && fail "progress on a pipe: $(head -c 200 "$work/err")" || pass "no progress on a pipe"

    # A binary reply on a terminal is a hex dump (as xxd shows it), text as it is.
    printf 'hello from libya\0\001zz' >"$work/bin"
    tty "'$bin/yak' request 16 -i '$work/bin'"
    tr -d '\r' <"$work/tty" >"$work/tty.txt"
    printf '%s\n' "00000000: 6865 6c6c 6f20 6672 6f6d 206c 6962 7961  hello from libya" \
        "00000010: 0001 7a7a                                ..zz" >"$work/want"
    cmp -s "$work/want" "$work/tty.txt" && pass "hex dump on a terminal" ||
        fail "hex dump: $(cat -A "$work/tty.txt")"
    tty "'$bin/yak' request 16 -i '$work/bin' -o - | od -An -tx1"
    grep -q "68 65 6c 6c 6f" "$work/tty" || fail "-o - did not force the raw bytes"
    # Also the overlong (a three-byte C1 control), surrogate and past-U+10FFFF forms.
    # A CR not before LF lets a later line hide an earlier one; the bidi
    # controls reorder what is shown.
    for controls in 'red \033[31malert\n' 'c1 \302\233 csi\n' 'overlong \340\202\23331m\n' \
        'surrogate \355\240\200\n' 'past-U+10FFFF \364\220\200\200\n' \
        'lone-CR status: FAIL\rstatus: OK\n' 'bidi-RLO \342\200\256KO\n' \
        'bidi-LRE \342\200\252x\n' 'bidi-LRI \342\201\246x\n' 'bidi-PDI \342\201\251x\n'; do
        printf "$controls" >"$work/controls"
        tty "'$bin/yak' request 16 -i '$work/controls'"
        grep -q "^00000000: " "$work/tty" && pass "control characters are dumped (${controls%% *})" ||
            fail "control characters reached the terminal: $(cat -A "$work/tty")"
    done
    # Any way of naming the terminal gets the same care as standard output.
    for out in /dev/stdout /dev/tty '$(tty)'; do
        tty "'$bin/yak' request 16 -i '$work/bin' -o $out"
        tr -d '\r' <"$work/tty" >"$work/tty.txt"
        cmp -s "$work/want" "$work/tty.txt" && pass "hex dump on a terminal named by -o $out" ||
            fail "-o $out on a terminal: $(cat -A "$work/tty.txt")"
    done
    printf 'text reply\r\nsecond line\n' >"$work/crlf"
    for text in text crlf; do
        tty "'$bin/yak' request 16 -i '$work/$text'"
        tr -d '\r' <"$work/tty" >"$work/tty.txt"
        tr -d '\r' <"$work/$text" | cmp -s - "$work/tty.txt" && pass "text as it is ($text)" ||
            fail "text on a terminal ($text): $(cat -A "$work/tty")"
    done
    start lux "$bin/lux-peer"
    tty "'$bin/lux' -d 00ff 16"
    grep -q "00000000: 00ff" "$work/tty" && pass "LUX hex dump on a terminal" ||
        fail "LUX on a terminal: $(cat -A "$work/tty")"

    # The library's lines under -v: in colour on a terminal, unless NO_COLOR.
    tty "'$bin/yak' -v -p 20009 token"
    grep -q $'\033\\[1;31myak(.*Error' "$work/tty" && pass "-v in colour on a terminal" ||
        fail "-v on a terminal: $(cat -A "$work/tty" | head -c 300)"
    tty "NO_COLOR=1 '$bin/yak' -v -p 20009 token"
    grep -q "yak(.*Error" "$work/tty" && ! grep -q $'\033' "$work/tty" &&
        pass "NO_COLOR: the library's lines without colour" ||
        fail "NO_COLOR: $(cat -A "$work/tty" | head -c 300)"

    # Ctrl-C while the progress bar is drawn: its line is ended before the
    # tool says what it left.
    start slow "$bin/yak-peer" -p 20004 --delay 20
    script -qec "bash -c 'echo \$\$ >$work/pid; exec $bin/yak -p 20004 request 16 -i $f -o $work/r'" \
        /dev/null >"$work/tty" 2>&1 &
    local script_pid=$!
    for _ in $(seq 200); do
        grep -q "push \[" "$work/tty" && break
        sleep 0.02
    done
    kill -INT "$(cat "$work/pid")"
    wait "$script_pid"
    tr -d '\r' <"$work/tty" | grep -q "^yak: interrupted by SIGINT" &&
        tr -d '\r' <"$work/tty" | grep -q "^yak: removed the partial reply; $work/r is as it was" &&
        pass "an interrupt ends the progress line" ||
        fail "an interrupt on a terminal: $(cat -A "$work/tty" | head -c 400)"
}

case_quiet() {
    "$arg" /dev/log "$work/syslog" &
    pids+=($!)
    for _ in $(seq 100); do
        [ -e "$work/syslog.ready" ] && break
        sleep 0.05
    done
    start yak "$bin/yak-peer"
    start lux "$bin/lux-peer" --fault bad-checksum
    # The LUX client logs no info lines; its error about the spoilt reply
    # shows that -q leaves the rest alone.
    run() {
        : >"$work/syslog"
        "$bin/yak" "$@" request 16 -i "$(payload 10)" >/dev/null 2>&1
        "$bin/yak" "$@" -p 20009 token >/dev/null 2>&1
        "$bin/lux" "$@" -t 1 -d 01 16 >/dev/null 2>&1
        sleep 0.2
    }
    run
    # The tools switch the library's trace off unless asked: its errors
    # still reach syslog, its info lines do not.
    grep -q "yak\[[0-9]*\]: Error: connect" "$work/syslog" &&
        grep -q "lux\[[0-9]*\]: Error: Received LUX packet with wrong checksum" "$work/syslog" ||
        fail "by default: the errors did not reach syslog: $(head -c 300 "$work/syslog")"
    grep -q "Info" "$work/syslog" && fail "by default: info lines in syslog" ||
        pass "the trace is off by default, the errors reach syslog"
    if [ "${YAKV2_TRACE:-ON}" = OFF ]; then
        echo "skipped: info lines with -v (the library is built with YAKV2_TRACE=OFF)"
    else
        run -v
        grep -q "yak\[[0-9]*\]: Info: yak_client_connect" "$work/syslog" ||
            fail "with -v: no info lines in syslog"
    fi
    run -v -q
    grep -q "yak\[[0-9]*\]: Error: connect" "$work/syslog" &&
        grep -q "lux\[[0-9]*\]: Error: Received LUX packet with wrong checksum" "$work/syslog" ||
        fail "with -v -q: the errors did not reach syslog: $(head -c 300 "$work/syslog")"
    grep -q "Info" "$work/syslog" && fail "with -v -q: info lines in syslog" ||
        pass "-q keeps info lines out of syslog"
}

case_broadcast() {
    ip addr add 10.9.0.1/24 brd 10.9.0.255 dev lo
    ip addr add 10.9.0.2/24 brd 10.9.0.255 dev lo
    start a "$bin/lux-peer" -H 10.9.0.1 -b 10.9.0.255 --reply "$(printf '%0200x' 7)"
    start b "$bin/lux-peer" -H 10.9.0.2 -b 10.9.0.255
    start c "$bin/lux-peer" -H 10.9.0.2 -p 20006 -b 10.9.0.255 --error-code 9
    start d "$bin/lux-peer" -H 0.0.0.0 -p 20007
    case_interface_broadcast

    # The limited broadcast, routed to lo as it would be to a device's segment.
    ip route replace 255.255.255.255/32 dev lo src 127.0.0.1
    expect "255.255.255.255 lists the responder on 0.0.0.0" 0 "$bin/lux" -H 255.255.255.255 \
        -p 20007 -w 0.5 --json 16
    jq -s -e 'length == 1 and .[0].port == 20007' "$work/out" >/dev/null ||
        fail "limited broadcast: $(cat "$work/out")"

    # An address added without brd: the kernel still routes its subnet's
    # broadcast address as a broadcast, and so does the tool decide.
    ip addr add 10.77.0.5/16 dev lo
    start e "$bin/lux-peer" -H 10.77.0.5 -p 20010 -b 10.77.255.255
    expect "usage: -o with a subnet broadcast without brd" 2 "$bin/lux" -H 10.77.255.255 -o "$work/x" 16
    expect "a subnet broadcast without brd lists its responder" 0 "$bin/lux" -H 10.77.255.255 \
        -p 20010 -w 0.5 --json 16
    jq -s -e 'length == 1 and .[0].address == "10.77.0.5"' "$work/out" >/dev/null ||
        fail "broadcast without brd: $(cat "$work/out")"
    grep -q "1 responder$" "$work/err" || fail "broadcast without brd: $(cat "$work/err")"

    # A multicast group is answered by its members from their own addresses.
    ip link set lo multicast on
    ip route replace 224.0.0.0/4 dev lo
    expect "the all-hosts group lists the responder on 0.0.0.0" 0 "$bin/lux" -H 224.0.0.1 \
        -p 20007 -w 0.5 --json 16
    jq -s -e 'length == 1 and .[0].port == 20007' "$work/out" >/dev/null ||
        fail "multicast: $(cat "$work/out")"
}

case_interface_broadcast() {
    expect "broadcast, JSON" 0 "$bin/lux" -H 10.9.0.255 -w 1 --json -d 6869 16
    jq -s -e 'length == 2 and (map(.address) | sort) == ["10.9.0.1", "10.9.0.2"]
              and all(.port == 20002 and .opcode == 16 and .error_code == 0)
              and (map(.payload) | sort) == [("0" * 199 + "7"), "6869"]
              and (map(.size) | sort) == [2, 100]' "$work/out" >/dev/null &&
        pass "two responders in JSON" || fail "broadcast JSON: $(cat "$work/out")"
    grep -qx "2 responders" <(sed 's/^lux: //' "$work/err") || fail "summary: $(cat "$work/err")"

    expect "broadcast, lines" 0 "$bin/lux" -H 10.9.0.255 -w 1 -d 6869 16
    grep -qx "10.9.0.2:20002 2 6869" "$work/out" &&
        grep -qx "10.9.0.1:20002 100 $(printf '%0128x' 0)\.\.\." "$work/out" &&
        pass "one line per reply, cut at 64 bytes" || fail "broadcast lines: $(cat "$work/out")"

    expect "an error code is listed" 5 "$bin/lux" -H 10.9.0.255 -p 20006 -w 0.5 16
    grep -qx "10.9.0.2:20006 0 error 0x09" "$work/out" || fail "error reply: $(cat -A "$work/out")"
    grep -q "1 responder$" "$work/err" || fail "error summary: $(cat "$work/err")"

    expect "a responder on 0.0.0.0 answers a broadcast" 0 "$bin/lux" -H 10.9.0.255 -p 20007 -w 0.5 16
    grep -q "^10.9.0.[12]:20007 0" "$work/out" || fail "0.0.0.0 responder: $(cat "$work/out")"
    # Asked at lo's second address, it answers from that address.
    expect "a responder on 0.0.0.0 answers from the address asked" 0 "$bin/lux" -H 10.9.0.2 \
        -p 20007 -t 1 16
    # One that answers from the source the kernel picks (lo's first address),
    # which a unicast request does not take: lux names it.
    start routed "$bin/lux-peer" -H 0.0.0.0 -p 20016 --fault route-source
    expect "a responder on 0.0.0.0 answers from another address" 4 "$bin/lux" -H 10.9.0.2 \
        -p 20016 -t 1 16
    grep -q "^lux: 10.9.0.1:20016 answered instead" "$work/err" ||
        fail "which address answered: $(cat "$work/err")"

    # A responder answering twice is listed twice and counted once.
    start twice "$bin/lux-peer" -H 10.9.0.1 -p 20014 -b 10.9.0.255 --fault twice
    expect "a responder answering twice" 0 "$bin/lux" -H 10.9.0.255 -p 20014 -w 0.5 16
    [ "$(grep -c "^10.9.0.1:20014 0" "$work/out")" = 2 ] && grep -q "1 responder$" "$work/err" ||
        fail "answered twice: $(cat "$work/out" "$work/err")"

    expect "nobody answers" 4 "$bin/lux" -H 10.9.0.255 -p 20008 -w 0.3 16
    grep -q "0 responders" "$work/err" || fail "no responder: $(cat "$work/err")"
}

case_ssh() {
    [ -x "$arg/usr/sbin/sshd" ] || { echo "SKIPPED: no SSH servers (tests/ssh/fetch-servers.sh)" >&2; exit 77; }
    bash "$here/../ssh/setup-sandbox.sh" "$arg" >/dev/null
    LD_LIBRARY_PATH=$arg/usr/lib/$(gcc -print-multiarch):$arg/usr/lib \
        "$arg/usr/sbin/sshd" -D -e -f /run/yakv2-ssh/sshd_config 2>"$work/sshd.log" &
    pids+=($!)
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null && break
        sleep 0.05
    done
    start yak "$bin/yak-peer"
    f=$(payload 100000)
    expect "SSH, public key, token" 0 "$bin/yak" --ssh key token
    grep -Eqx '[0-9a-f]{64}' "$work/out" || fail "SSH token: $(cat "$work/out")"
    expect "SSH, password" 0 env YAKV2_SSH_PASSWORD='correct horse 7' \
        "$bin/yak" --ssh password -u yaktest -q request 16 -i "$f" -o "$work/r"
    cmp -s "$f" "$work/r" || fail "SSH: reply differs"
    expect "SSH, user from the environment" 0 env YAKV2_SSH_USER=yaktest \
        YAKV2_SSH_PASSWORD='correct horse 7' "$bin/yak" --ssh password -p 22 token
    # Each SSH failure names the problem and its fix, with status 3.
    local state=/run/yakv2-ssh known=/etc/dropbear/known_hosts
    local step="yak: SSH connection to 127.0.0.1:22 failed:"
    expect "SSH, wrong password" 3 env YAKV2_SSH_PASSWORD=wrong \
        "$bin/yak" --ssh password -u yaktest token
    grep -qxF "$step the server refused the password" "$work/err" ||
        fail "SSH wrong password: $(cat "$work/err")"

    cp /etc/dropbear/id_rsa "$work/id_rsa"
    ssh-keygen -q -t rsa -b 2048 -N '' -f "$work/stranger"
    cp "$work/stranger" /etc/dropbear/id_rsa
    expect "SSH, key refused" 3 "$bin/yak" --ssh key token
    grep -qxF "$step the server refused the key /etc/dropbear/id_rsa" "$work/err" ||
        fail "SSH key refused: $(cat "$work/err")"
    cp "$work/id_rsa" /etc/dropbear/id_rsa

    cp "$known" "$work/known_hosts"
    echo "127.0.0.1 $(cut -d' ' -f1,2 "$state/other.pub")" >"$known"
    expect "SSH, the server's key changed" 3 "$bin/yak" --ssh key token
    grep -qF "$step the server 127.0.0.1 offers another key than $known lists for it" "$work/err" ||
        fail "SSH changed key: $(cat "$work/err")"
    grep -qF "ssh-keygen -f $known -R 127.0.0.1 and add the new one with ssh-keyscan -p 22 127.0.0.1 >> $known" \
        "$work/err" || fail "SSH changed key: the fix: $(cat "$work/err")"

    # An unknown server: its key's fingerprint, and the line that adds it,
    # which does.
    : >"$known"
    expect "SSH, an unknown server" 3 "$bin/yak" --ssh key token
    local fingerprint hint
    fingerprint=$(ssh-keygen -lf "$state/host.pub" | cut -d' ' -f2)
    grep -qxF "$step the server 127.0.0.1 is not in $known (it offers the ssh-ed25519 key $fingerprint)" \
        "$work/err" || fail "SSH unknown server: $(cat "$work/err")"
    hint=$(sed -n "s/^yak: if that is the server's key, add it: //p" "$work/err")
    [ "$hint" = "ssh-keyscan -t ed25519 -p 22 127.0.0.1 >> $known" ] ||
        fail "SSH unknown server: the fix: $(cat "$work/err")"
    bash -c "$hint" 2>/dev/null
    expect "SSH, once the ssh-keyscan line has run" 0 "$bin/yak" --ssh key token

    # A server that does not forward: dropbear without local forwarding.
    echo "[127.0.0.1]:2222 $(cut -d' ' -f1,2 "$state/host.pub")" >>"$known"
    LD_LIBRARY_PATH=$arg/usr/lib/$(gcc -print-multiarch):$arg/usr/lib \
        "$arg/usr/sbin/dropbear" -F -E -j -p 127.0.0.1:2222 -r "$state/host.dropbear" \
        -P "$state/no-forwarding.pid" 2>"$work/dropbear.log" &
    pids+=($!)
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/2222) 2>/dev/null && break
        sleep 0.05
    done
    expect "SSH, forwarding refused" 3 "$bin/yak" --ssh key -p 2222 token
    grep -qF "yak: SSH connection to 127.0.0.1:2222 failed: the server refused to forward the connection to the YAK peer" \
        "$work/err" || fail "SSH forwarding refused: $(cat "$work/err")"
    cp "$work/known_hosts" "$known"
}

"case_$case_name"
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
