#!/usr/bin/env bash
# The address of ListenAddress comes up after the bridge has started (DHCP at log-on):
# the bridge says so once, shows Retrying, and listens by itself within 10 s of the
# address being there, with nobody picking Start. The real 32-bit VantrelBridge.exe runs
# under Wine; the address (TEST-NET-1, added to the namespace's loopback interface)
# exists only inside the test's own network namespace.
#
#   lateaddress.sh BUILD_DIR
#
# Runs in the sandbox of every test; see tests/common/namespace-test.sh.
set -uo pipefail

build="${1:?usage: lateaddress.sh BUILD_DIR}"
VT_NS_TEST=lateaddress
source "$(dirname "$0")/../common/namespace-test.sh"
vt_ns_begin

address=192.0.2.77
limit_ms=10000
printf '[Settings]\r\nListenAddress=%s\r\n' "$address" >"$app/VantrelBridge.ini"
log="$app/VTBridge.log"
vtctl() { wine "$build/tools/vtctl.exe" --desktop VtLateAddress "$@" 2>/dev/null | tr -d '\r'; }
vt_ns_undo() { ip addr del "$address/32" dev lo 2>/dev/null; }

fail() {
    say "FAILED: $*"
    echo "---- the bridge's log (last 40 lines)"
    tail -40 "$log" 2>/dev/null
    exit 1
}

failure_said() { grep -q "CM::Start:Could not listen on $address:5492" "$log" 2>/dev/null; }
listening() { [ -n "$(ss -Hltn "src $address and sport = :$VT_VIEWER_PORT")" ]; }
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
