# Sourced by scripts/test and scripts/demo: a private X display and a fresh Wine
# prefix with a persistent wineserver, both stopped again by vt_env_stop.
# Needs VT_ENV_DIR (a folder of the build) to be set.

vt_wineserver() { if command -v wineserver >/dev/null; then echo wineserver; else echo /usr/lib/wine/wineserver; fi; }

vt_env_start() {
    mkdir -p "$VT_ENV_DIR"
    # A display of our own, so that tests never draw on somebody's screen.
    local n=90
    while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
    Xvfb ":${n}" -screen 0 1280x800x24 -nolisten tcp >"$VT_ENV_DIR/xvfb.log" 2>&1 &
    VT_XVFB_PID=$!
    export DISPLAY=":${n}"
    local i
    for i in $(seq 1 100); do
        [ -e "/tmp/.X11-unix/X${n}" ] && break
        sleep 0.1
    done
    if [ ! -e "/tmp/.X11-unix/X${n}" ]; then
        echo "winenv: Xvfb did not start (see $VT_ENV_DIR/xvfb.log)" >&2
        return 1
    fi

    # A prefix made after wine32 was installed, fresh for each run, so that every run
    # starts from a clean registry and never touches the user's own prefix.
    export WINEPREFIX="$VT_ENV_DIR/wineprefix"
    export WINEDEBUG=-all
    export WINEARCH=win64
    # No downloads of the .NET and browser engines at first start.
    export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
    rm -rf "$WINEPREFIX"
    # Their standard streams go to /dev/null: Wine's services would otherwise inherit
    # the pipes of whoever runs us (CTest) and keep them open.
    "$(vt_wineserver)" -p </dev/null >/dev/null 2>&1
    wine wineboot -i </dev/null >/dev/null 2>&1 || true
}

# A fresh prefix at $1 with no wineserver left on it: the template that every test's
# sandbox (scripts/lib/sandbox) hard-links a prefix of its own from. With a user name as
# $2, made by and for that user (Wine refuses a prefix its user does not own): the
# sandbox's standard user copies its prefixes from that one. A fresh prefix takes a few
# seconds (3.8 s for wineboot here), a copy of the template a fraction of one.
vt_prefix_template() {
    local prefix="$1" user="${2:-}"
    local as=()
    rm -rf "$prefix"
    mkdir -p "$(dirname "$prefix")"
    if [ -n "$user" ]; then
        mkdir "$prefix" && chown "$user:" "$prefix" || return 1
        as=(setpriv --reuid="$user" --regid="$user" --init-groups --)
    fi
    (
        export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
        export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
        [ -n "$user" ] && export HOME="$prefix"
        "${as[@]}" "$(vt_wineserver)" -p </dev/null >/dev/null 2>&1
        "${as[@]}" wine wineboot -i </dev/null >/dev/null 2>&1
        # Stopping the server writes the registry out: the template is then complete.
        "${as[@]}" "$(vt_wineserver)" -k </dev/null >/dev/null 2>&1
        "${as[@]}" "$(vt_wineserver)" -w </dev/null >/dev/null 2>&1
    )
    [ -f "$prefix/system.reg" ] && [ -d "$prefix/drive_c/windows/syswow64" ]
}

# Ends what sandboxes of a killed run left behind under $1: their wineservers (and so
# their programs), their displays, their folders.
vt_sandboxes_clean() {
    local box
    for box in "$1"/box.*; do
        [ -d "$box" ] || continue
        [ -d "$box/prefix" ] && WINEPREFIX="$box/prefix" "$(vt_wineserver)" -k </dev/null >/dev/null 2>&1
        [ -f "$box/xvfb.pid" ] && kill "$(cat "$box/xvfb.pid")" 2>/dev/null
        rm -rf "$box"
    done
}

vt_env_stop() {
    if [ -n "${WINEPREFIX:-}" ]; then
        "$(vt_wineserver)" -k </dev/null >/dev/null 2>&1 || true
    fi
    if [ -n "${VT_XVFB_PID:-}" ]; then
        kill "$VT_XVFB_PID" 2>/dev/null || true
        wait "$VT_XVFB_PID" 2>/dev/null || true
        VT_XVFB_PID=""
    fi
}
