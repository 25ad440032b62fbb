# The scaffolding of the shell tests that change their private network namespace (an
# address, firewall rules) around the real 32-bit VantrelBridge.exe under Wine. Sourced
# by such a test after it has set VT_NS_TEST (its name, for its lines and folders) and
# build (the build folder); it then calls vt_ns_begin.
#
# Run by CTest inside the sandbox of scripts/lib/sandbox (a private network namespace as
# root, a Wine prefix and a display of its own). Outside such a namespace a test touches
# nothing and exits 77 (skipped): it would otherwise change the machine's network.

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/names.sh"

say() { echo "$VT_NS_TEST: $*"; }
winpath() { echo "Z:$(echo "$1" | tr '/' '\\')"; }
now_ms() { date +%s%3N; }

# Waits up to $2 s for the condition $1 (a function name).
wait_until() {
    local i
    for (( i = 0; i < $2 * 100; i++ )); do
        "$1" && return 0
        sleep 0.01
    done
    return 1
}

# What the test started (background processes), ended when it exits; a test that changes
# its namespace undoes that in vt_ns_undo, which it defines.
started=()
vt_ns_undo() { :; }
vt_ns_cleanup() {
    local p
    vt_ns_undo
    for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${started[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}

# Says the sandbox's start line, checks where it runs, and makes the test's folder: $work,
# with the program and the stand-in RAPI.DLL in $app.
vt_ns_begin() {
    # The sandbox takes this line as the sign that the test program got going (it reruns
    # a program that failed without it, as one Wine did not start).
    echo "Running main() from $0"
    if [ "$(id -u)" -ne 0 ] || [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ] ||
        [ -z "${WINEPREFIX:-}" ]; then
        say "not in a private network namespace as root with a Wine prefix of its own; skipped"
        exit 77
    fi
    work=$(mktemp -d "$build/tests/$VT_NS_TEST.XXXXXX") ||
        { say "cannot make a folder in $build/tests"; exit 1; }
    app="$work/app"
    mkdir -p "$app"
    trap vt_ns_cleanup EXIT
    cp "$build/bin/VantrelBridge.exe" "$build/tools/rapi/RAPI.DLL" "$app/" ||
        { say "copying the program"; exit 1; }
}
