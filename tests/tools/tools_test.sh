#!/usr/bin/env bash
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

case_exits() {
    mkdir -p "$work/replies"
    start yak "$bin/yak-peer" --dir "$work/replies"
    start lux "$bin/lux-peer"
    start luxerr "$bin/lux-peer" -p 20003 --error-code 5
    head -c 1009 /dev/zero >"$work/1009"
    head -c 1008 /dev/zero >"$work/1008"
    head -c 8157 /dev/zero >"$work/8157"
    mkfifo "$work/fifo"
    big_hex=$(head -c 1009 /dev/zero | od -An -v -tx1 | tr -d ' \n')

    # Bad usage: status 2, one line naming the problem with the --help hint,
    # and nothing sent (the peers below see no request).
    local before
    before=$(wc -l <"$work/yak.out")
    while IFS='|' read -r name command; do
        # shellcheck disable=SC2086
        expect "usage: $name" 2 $command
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
input is a FIFO (yak)|timeout 10 $bin/yak request 16 -i $work/fifo
input is a FIFO (lux)|timeout 10 $bin/lux -i $work/fifo 16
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
host not numeric (yak)|$bin/yak -H localhost token
bad ssh mode|$bin/yak --ssh agent token
password mode without a password|env -u YAKV2_SSH_PASSWORD $bin/yak --ssh password -u x token
output directory missing|$bin/yak request 16 -o $work/no/such/file
out with a broadcast|$bin/lux -H 255.255.255.255 -o $work/x 16
host not numeric|$bin/lux -H localhost 16
log cannot be opened|$bin/yak --log $work/no/such/log token
EOF
    expect "usage: YAKv1.0 payload too large (standard input)" 2 \
        "$bin/yak" -P 1.0 request 16 -i - <"$work/8157"
    [ "$(wc -l <"$work/yak.out")" = "$before" ] || fail "a usage error reached the YAK peer"
    grep -q "opcode" "$work/lux.out" && fail "a usage error reached the LUX peer"

    # Failed exchanges: status 1 and one line naming the failed step.
    while IFS='|' read -r name want command; do
        # shellcheck disable=SC2086
        expect "$name" "$want" $command
        if [ "$want" = 1 ]; then
            [ "$(wc -l <"$work/err")" = 1 ] && grep -q "failed\|error code" "$work/err" ||
                fail "$name: message: $(cat "$work/err")"
        fi
    done <<EOF
peer down (yak)|1|$bin/yak -p 20009 token
peer down (lux)|1|$bin/lux -p 20009 -t 1 16
no reply for the opcode (--dir)|1|$bin/yak request 7
LUX reply with an error code|1|$bin/lux -p 20003 16
1008 bytes are not too many|0|$bin/lux -i $work/1008 16
EOF
    grep -q "opcode 0x0007 in 0 error 0x10" "$work/yak.out" || fail "--dir: no error line"

    # Faults of the peer and a peer that stalls past the time-out; with
    # --log the library's own lines are in the file.
    stop_last
    stop_last
    stop_last
    for fault in bad-checksum reply-checksum close-mid-packet wrong-tid stall=5000; do
        start yak "$bin/yak-peer" --fault "$fault"
        expect "peer fault $fault" 1 "$bin/yak" -t 1 --log "$work/log" request 16 -i "$(payload 100)"
        grep -q "failed (the library's lines are in $work/log)" "$work/err" ||
            fail "fault $fault: message: $(cat "$work/err")"
        grep -q "Error" "$work/log" || fail "fault $fault: no library error in the log"
        stop_last
    done
    # The spoiled reply must arrive within the wait for its refusal to be
    # logged (the tool's own wait logs nothing): a loaded machine can take
    # longer than a second to schedule the peer.
    start lux "$bin/lux-peer" --fault bad-checksum
    expect "LUX peer fault bad-checksum" 1 "$bin/lux" -t 3 --log "$work/log" 16
    grep -q "Error: Received LUX packet with wrong checksum" "$work/log" ||
        fail "lux --log: $(head -c 300 "$work/log")"
    expect "LUX -v" 1 "$bin/lux" -t 3 -v 16
    grep -q "lux(.*Error: Received LUX packet with wrong checksum" "$work/err" ||
        fail "lux -v: $(head -c 300 "$work/err")"
    stop_last
    start lux "$bin/lux-peer" --fault silent
    expect "LUX time-out" 1 "$bin/lux" -t 1 16
    grep -q "waiting for the reply failed" "$work/err" || fail "LUX time-out: $(cat "$work/err")"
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
    grep -q "cannot write the reply to standard output" "$work/err" ||
        fail "YAK closed pipe: $(cat "$work/err")"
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
        echo "skipped: -v keeps the library's info lines (the library is built with YAKV2_TRACE=OFF)"
    else
        expect "verbose keeps the library's lines" 0 "$bin/yak" -v -H 127.0.0.5 -p 20004 token
        grep -q "yak(.*Info" "$work/err" || fail "-v: no library lines on standard error"
    fi
    expect "quiet by default" 0 "$bin/yak" -H 127.0.0.5 -p 20004 token
    [ -s "$work/err" ] && fail "default: standard error not empty: $(head -c 200 "$work/err")"
    stop_last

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
    expect "LUX hex payload" 0 "$bin/lux" -p 20005 -d "68:65 6c6c6f" 16
    [ "$(cat "$work/out")" = hello ] || fail "LUX -d: $(cat "$work/out")"
    expect "LUX reply to /dev/null" 0 "$bin/lux" -p 20005 -d 6869 -o /dev/null 16
    expect "LUX reply to a closed pipe" 1 closed_pipe "$bin/lux" -p 20005 -d 6869 16
    grep -q "cannot write the reply to standard output" "$work/err" ||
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
    for controls in 'red \033[31malert\n' 'c1 \302\233 csi\n' 'overlong \340\202\23331m\n' \
        'surrogate \355\240\200\n' 'past-U+10FFFF \364\220\200\200\n'; do
        printf "$controls" >"$work/controls"
        tty "'$bin/yak' request 16 -i '$work/controls'"
        grep -q "^00000000: " "$work/tty" && pass "control characters are dumped (${controls%% *})" ||
            fail "control characters reached the terminal: $(cat -A "$work/tty")"
    done
    tty "'$bin/yak' request 16 -i '$work/text'"
    [ "$(tr -d '\r' <"$work/tty")" = "text reply" ] && pass "text as it is" ||
        fail "text on a terminal: $(cat -A "$work/tty")"
    start lux "$bin/lux-peer"
    tty "'$bin/lux' -d 00ff 16"
    grep -q "00000000: 00ff" "$work/tty" && pass "LUX hex dump on a terminal" ||
        fail "LUX on a terminal: $(cat -A "$work/tty")"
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
    if [ "${YAKV2_TRACE:-ON}" = OFF ]; then
        echo "skipped: info lines without -q (the library is built with YAKV2_TRACE=OFF)"
    else
        grep -q "yak\[[0-9]*\]: Info: yak_client_connect" "$work/syslog" ||
            fail "without -q: no info lines in syslog"
    fi
    run -q
    grep -q "yak\[[0-9]*\]: Error: connect" "$work/syslog" &&
        grep -q "lux\[[0-9]*\]: Error: Received LUX packet with wrong checksum" "$work/syslog" ||
        fail "with -q: the errors did not reach syslog: $(head -c 300 "$work/syslog")"
    grep -q "Info" "$work/syslog" && fail "with -q: info lines in syslog" ||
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

    expect "an error code is listed" 1 "$bin/lux" -H 10.9.0.255 -p 20006 -w 0.5 16
    grep -qx "10.9.0.2:20006 0 error 0x09" "$work/out" || fail "error reply: $(cat -A "$work/out")"
    grep -q "1 responder$" "$work/err" || fail "error summary: $(cat "$work/err")"

    expect "a responder on 0.0.0.0 answers a broadcast" 0 "$bin/lux" -H 10.9.0.255 -p 20007 -w 0.5 16
    grep -q "^10.9.0.[12]:20007 0" "$work/out" || fail "0.0.0.0 responder: $(cat "$work/out")"
    # Asked at lo's second address, it answers from the first (the source the
    # kernel picks), which a unicast request does not take: lux names it.
    expect "a responder on 0.0.0.0 answers from another address" 1 "$bin/lux" -H 10.9.0.2 \
        -p 20007 -t 1 16
    grep -q "^lux: 10.9.0.1:20007 answered instead" "$work/err" ||
        fail "which address answered: $(cat "$work/err")"

    expect "nobody answers" 1 "$bin/lux" -H 10.9.0.255 -p 20008 -w 0.3 16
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
    expect "SSH, wrong password" 1 env YAKV2_SSH_PASSWORD=wrong \
        "$bin/yak" --ssh password -u yaktest token
    grep -q "SSH connection to 127.0.0.1:22 failed" "$work/err" || fail "SSH failure: $(cat "$work/err")"
}

"case_$case_name"
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
