#!/usr/bin/env bash
# The address of ListenAddress comes up after the bridge has started (DHCP at log-on):
# the bridge says so once, shows Retrying, and listens by itself within 10 s of the
# address being there, with nobody picking Start. The real 32-bit VantrelBridge.exe runs
# under Wine; the address (TEST-NET-1, added to the namespace's loopback interface) exists only inside the
# test's own network namespace.
#
#   lateaddress.sh BUILD_DIR
#
# Run by CTest inside the sandbox of scripts/lib/sandbox (a private network namespace as
# root, a Wine prefix and a display of its own). Outside such a namespace it touches
# nothing and exits 77 (skipped): it would otherwise add an interface to the machine.
set -uo pipefail

build="${1:?usage: lateaddress.sh BUILD_DIR}"
# The sandbox takes this line as the sign that the test program got going.
echo "Running main() from $0"

say() { echo "lateaddress: $*"; }
if [ "$(id -u)" -ne 0 ] || [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ] ||
    [ -z "${WINEPREFIX:-}" ]; then
    say "not in a private network namespace as root with a Wine prefix of its own; skipped"
    exit 77
fi

address=192.0.2.77
limit_ms=10000
work=$(mktemp -d "$build/tests/lateaddress.XXXXXX") || { say "cannot make a folder in $build/tests"; exit 1; }
app="$work/app"
mkdir -p "$app"
cp "$build/bin/VantrelBridge.exe" "$build/tools/rapi/RAPI.DLL" "$app/" || { say "copying the program"; exit 1; }
printf '[Settings]\r\nListenAddress=%s\r\n' "$address" >"$app/VantrelBridge.ini"
winpath() { echo "Z:$(echo "$1" | tr '/' '\\')"; }
now_ms() { date +%s%3N; }
log="$app/VTBridge.log"
vtctl() { wine "$build/tools/vtctl.exe" --desktop VtLateAddress "$@" 2>/dev/null | tr -d '\r'; }

started=()
cleanup() {
    local p
    ip addr del "$address/32" dev lo 2>/dev/null
    for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${started[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    say "FAILED: $*"
    echo "---- the bridge's log (last 40 lines)"
    tail -40 "$log" 2>/dev/null
    exit 1
}

wait_until() {
    local i
    for (( i = 0; i < $2 * 100; i++ )); do
        "$1" && return 0
        sleep 0.01
    done
    return 1
}
failure_said() { grep -q "CM::Start:Could not listen on $address:5492" "$log" 2>/dev/null; }
listening() { [ -n "$(ss -Hltn "src $address and sport = :5492")" ]; }
retrying() { [ "$(vtctl state)" = "104 Retrying" ]; }
waiting() { [ "$(vtctl state)" = "101 Waiting" ]; }

wine explorer /desktop=VtLateAddress,800x600 "$(winpath "$app/VantrelBridge.exe")" >"$work/bridge.out" 2>&1 &
started+=($!)
wait_until failure_said 60 || fail "the bridge did not say that it cannot listen on $address"
wait_until retrying 30 || fail "the tray does not show Retrying: $(vtctl state)"
say "started without $address: $(vtctl state), tip: $(vtctl tip)"

# On the namespace's own loopback interface (this kernel may lack the dummy type).
ip addr add "$address/32" dev lo || fail "cannot add $address to the loopback interface"
came=$(now_ms)
wait_until listening 30 || fail "the bridge did not listen on $address within 30 s"
took=$(( $(now_ms) - came ))
say "listening on $address $took ms after it came up"
[ "$took" -lt "$limit_ms" ] || fail "listening only $took ms after the address came up"
wait_until waiting 10 || fail "the tray does not show Waiting: $(vtctl state)"
[ "$(grep -c "CM::Start:Could not listen on $address:5492" "$log")" -eq 1 ] ||
    fail "the failure was logged more than once"
grep -q "CM::Start:Listening on $address:5492 after " "$log" || fail "the recovery was not logged"

vtctl exit >/dev/null || fail "posting Exit to the bridge"
vtctl gone 40 >/dev/null || fail "the bridge did not end after Exit"
say "passed"
exit 0
