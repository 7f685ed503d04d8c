#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages with dpkg into the test sandbox (overlays of
# /usr, /var and /etc that vanish with it), builds the example program
# against them through pkg-config and through find_package, and runs both
# builds against the packaged peers; checks that Wireshark finds the
# packaged dissector; imports the packaged Python module and makes a
# request with it.
#
#   tests/deb/install-test.sh DEBDIR      (as root; exits 77 when it cannot)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
debs=$(cd "${1:?usage: $0 DEBDIR}" && pwd)

if [ -z "${YAKV2_DEB_LAYERS:-}" ]; then
    layers=$(mktemp -d /tmp/yakv2-deb-root.XXXXXX)
    rc=0
    YAKV2_DEB_LAYERS=$layers "$root/tests/sandbox/sandbox.sh" bash "$0" "$debs" || rc=$?
    rmdir "$layers"
    exit "$rc"
fi

fail() {
    echo "install-test: FAIL: $*" >&2
    exit 1
}

# The sandbox has its own mount namespace: writable layers over /usr and
# /var, on a tmpfs that goes away with the namespace.
layers=$YAKV2_DEB_LAYERS
mount -t tmpfs tmpfs "$layers"
for d in usr var; do
    mkdir -p "$layers/$d-upper" "$layers/$d-work"
    mount -t overlay overlay \
        -o "lowerdir=/$d,upperdir=$layers/$d-upper,workdir=$layers/$d-work" "/$d"
done
work=$layers/work
mkdir -p "$work"

packages=(libyakv2-1 libyakv2-dev yakv2-tools python3-yakv2)
files=()
for p in "${packages[@]}"; do
    f=$(ls "$debs/${p}"_*.deb 2>/dev/null | head -1)
    [ -n "$f" ] || fail "no $p package in $debs"
    files+=("$f")
done
DEBIAN_FRONTEND=noninteractive dpkg -i "${files[@]}" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "$p is not installed"
done
echo "install-test: installed ${packages[*]}"

# The library's run-time needs: libc, libz and libssh only.
lib=$(ls /usr/lib/*/libyakv2.so.1)
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libssh.so.4 libz.so.1 " ] || fail "NEEDED of $lib: $needed"

example=$root/examples/yakv2-example.c
# shellcheck disable=SC2046 # pkg-config gives one flag a word
cc -Wall -Werror -o "$work/example-pc" "$example" $(pkg-config --cflags --libs yakv2) ||
    fail "build through pkg-config"
cmake -S "$here/consumer" -B "$work/consumer" -DEXAMPLE_SOURCE="$example" >/dev/null ||
    fail "configure through find_package"
cmake --build "$work/consumer" >/dev/null || fail "build through find_package"
for exe in "$work/example-pc" "$work/consumer/yakv2-example"; do
    # Whole outputs into variables: grep -q leaving early would fail the
    # pipeline with SIGPIPE under pipefail.
    libs=$(ldd "$exe")
    grep -Eq "libyakv2.so.1 => /(usr/)?lib/" <<<"$libs" ||
        { echo "$libs" >&2; fail "$exe does not load the packaged library"; }
done
echo "install-test: built the example through pkg-config and find_package"

for exe in yak lux yak-peer lux-peer; do
    [ -x "/usr/bin/$exe" ] || fail "yakv2-tools has no /usr/bin/$exe"
    [ -n "$(man -w "$exe" 2>/dev/null)" ] || fail "no manual page for $exe"
done
[ -n "$(man -w 3 libyakv2 2>/dev/null)" ] || fail "no libyakv2(3)"

/usr/bin/yak-peer -q -H 127.0.0.1 -p 20002 >"$work/yak-peer.log" 2>&1 &
yak_pid=$!
/usr/bin/lux-peer -q -H 127.0.0.1 -p 20002 >"$work/lux-peer.log" 2>&1 &
lux_pid=$!
trap 'kill $yak_pid $lux_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    ss -Htln 'sport = :20002' | grep -q . && ss -Huln 'sport = :20002' | grep -q . && break
    sleep 0.05
done

cd "$work"
for exe in "$work/example-pc" "$work/consumer/yakv2-example"; do
    for mode in files yak lux; do
        out=$("$exe" $mode 2>>"$work/example.log") || { echo "$out" >&2; fail "$exe $mode"; }
        case "$mode:$out" in
        files:*"example files: ok"*) ;;
        yak:*"reply of 19 bytes: hello from libyakv2"*"example yak: ok"*) ;;
        lux:*"reply of 19 bytes: hello from libyakv2"*"example lux: ok"*) ;;
        *) echo "$out" >&2; fail "$exe $mode printed something else" ;;
        esac
    done
done
echo "install-test: both builds ran files, yak and lux against the packaged peers"

# The packaged tools against the packaged peers: a YAKv1.1 request of a few
# chunks and a LUX exchange, replies compared byte for byte.
head -c 30000 /dev/urandom >"$work/request"
/usr/bin/yak request 0x0102 -i "$work/request" -o "$work/reply" --no-progress ||
    fail "yak request against yak-peer"
cmp -s "$work/request" "$work/reply" || fail "yak: the echoed reply differs"
/usr/bin/lux 0x0010 -d 68656c6c6f -o "$work/lux-reply" || fail "lux against lux-peer"
[ "$(cat "$work/lux-reply")" = hello ] || fail "lux: the echoed reply differs"
echo "install-test: the packaged yak and lux talked to the packaged peers"

# The packaged Python module, with the packaged library, against the
# packaged peers: one YAK request of a few chunks and one LUX exchange.
(cd / && env -u YAKV2_LIBRARY -u PYTHONPATH /usr/bin/python3 - "$work/request") <<'PY' ||
import sys
import yakv2
assert yakv2.__version__ == yakv2.library_version(), (yakv2.__version__, yakv2.library_version())
assert yakv2.library_path().startswith(("/usr/lib/", "/lib/")), yakv2.library_path()
assert yakv2.__file__.startswith("/usr/lib/python3/dist-packages/"), yakv2.__file__
yakv2.set_trace(False)
body = open(sys.argv[1], "rb").read()
with yakv2.YakClient("127.0.0.1", 20002) as c:
    assert len(c.token) == 32
    assert c.request(0x0102, body) == body
with yakv2.LuxClient("127.0.0.1", 20002) as lc:
    assert lc.request(0x0010, b"hello") == b"hello"
print("install-test: python3-yakv2", yakv2.__version__, "with", yakv2.library_path())
PY
    fail "the packaged Python module against the packaged peers"

if command -v tshark >/dev/null; then
    protocols=$(tshark -G protocols 2>/dev/null)
    grep -q $'\tyak$' <<<"$protocols" || fail "tshark does not load the packaged dissector"
    grep -q $'\tlux$' <<<"$protocols" ||
        fail "tshark does not load the packaged LUX dissector"
    echo "install-test: tshark loads the packaged dissector"
else
    echo "install-test: tshark is not installed; the dissector's placement is not checked"
fi
echo "install-test: ok"
