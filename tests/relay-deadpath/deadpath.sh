#!/usr/bin/env bash
# A viewer whose network path dies after the set-up is let go, and the bridge listens
# again. The real 32-bit VantrelBridge.exe runs under Wine beside the stand-in RAPI.DLL,
# with the emulated handheld behind it (a quiet one: nothing goes to the viewer, so only
# keep-alive can find out that it is gone). The viewer, a small script, connects from
# 127.0.0.2; once it is served, nftables drops every packet from and to that address: no
# close, no reset, nothing ever arrives again. The keep-alive times are shortened through
# the program's one seam for them (VT_TEST_KEEPALIVE_MS).
#
#   deadpath.sh BUILD_DIR
#
# Runs in the sandbox of every test; see tests/common/namespace-test.sh.
set -uo pipefail

build="${1:?usage: deadpath.sh BUILD_DIR}"
VT_NS_TEST=deadpath
source "$(dirname "$0")/../common/namespace-test.sh"
vt_ns_begin
command -v nft >/dev/null || { say "nft is missing (package nftables, scripts/setup)"; exit 1; }

# Short keep-alive times, so that the wait is seconds: 1 s idle, then a probe every 0.5 s.
export VT_TEST_KEEPALIVE_MS=1000,500
# How long the bridge may take to let the viewer go: the idle time and the probes (a few
# seconds), with room for a loaded machine. Without keep-alive it never does.
limit_s=30
export VT_HANDHELD=127.0.0.1:5495
viewer_address=127.0.0.2

vt_ns_undo() { nft delete table inet vtdeadpath 2>/dev/null; }

fail() {
    say "FAILED: $*"
    echo "---- the bridge's log (last 40 lines)"
    tail -40 "$app/VTBridge.log" 2>/dev/null
    echo "---- the viewer"
    cat "$work/viewer.log" 2>/dev/null
    exit 1
}

listening() { [ -n "$(ss -Hltn "sport = :$VT_VIEWER_PORT")" ]; }
emu_listening() { [ -n "$(ss -Hltn "sport = :5495")" ]; }
viewer_served() {
    # Both of the viewer's connections established, and the listener closed behind them.
    [ "$(ss -Htn state established "sport = :$VT_VIEWER_PORT and dst $viewer_address" | wc -l)" -eq 2 ] && ! listening
}
not_listening() { ! listening; }

wine "$build/tools/handheld-emu.exe" --listen "$VT_HANDHELD" --screen-script "" >"$work/emu.log" 2>&1 &
started+=($!)
wait_until emu_listening 30 || fail "the emulated handheld does not listen ($(tail -3 "$work/emu.log"))"

wine explorer /desktop=VtDeadPath,800x600 "$(winpath "$app/VantrelBridge.exe")" >"$work/bridge.out" 2>&1 &
started+=($!)
wait_until listening 60 || fail "the bridge does not listen on port $VT_VIEWER_PORT"

# The viewer: both connections from its own address, each with its settings byte; then
# it holds them open and does nothing, as a viewer behind a dead link would.
python3 - "$viewer_address" >"$work/viewer.log" 2>&1 <<'EOF' &
import os, socket, sys, time
address = sys.argv[1]
connections = []
for _ in range(2):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", int(os.environ["VT_VIEWER_PORT"])))
    s.sendall(b"\x02")
    connections.append(s)
print("connected", flush=True)
time.sleep(600)
EOF
started+=($!)
wait_until viewer_served 30 || fail "the viewer was not served"
say "viewer served from $viewer_address"

nft -f - <<EOF || fail "cannot add the nftables rules"
table inet vtdeadpath {
    chain input {
        type filter hook input priority 0; policy accept;
        ip saddr $viewer_address drop
        ip daddr $viewer_address drop
    }
}
EOF
dropped=$(now_ms)
say "dropping every packet from and to $viewer_address"

wait_until listening "$limit_s" || fail "the bridge did not let the dead viewer go within $limit_s s"
say "listening again $(( $(now_ms) - dropped )) ms after the path died"
grep -q "CM::Stop:Viewer $viewer_address:" "$app/VTBridge.log" ||
    fail "the visit's end was not logged for $viewer_address"
grep "SC::ProcessSockEvent : Error on FD_CLOSE" "$app/VTBridge.log" | head -2

# And it goes on listening: the next viewer, from a live address, is served.
wine "$build/tools/vtprobe.exe" --no-send --duration 1 --grace 0 >"$work/probe.txt" 2>&1 ||
    fail "the next viewer was not served: $(grep -i fail "$work/probe.txt" | head -3)"
wait_until listening 30 || fail "the bridge did not listen again after the next viewer"
say "the next viewer was served"

wine "$build/tools/vtctl.exe" --desktop VtDeadPath exit >/dev/null 2>&1 || fail "posting Exit to the bridge"
wine "$build/tools/vtctl.exe" --desktop VtDeadPath gone 40 >/dev/null 2>&1 || fail "the bridge did not end after Exit"
wait_until not_listening 10 || fail "port $VT_VIEWER_PORT still listens after Exit"
say "passed"
exit 0
