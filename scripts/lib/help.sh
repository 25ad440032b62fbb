# Sourced by the scripts for their --help (after they set root and cd there).
# vt_help [SCRIPT]: prints SCRIPT's whole header comment (the comment lines after the #!
# line, up to the first line of code) without its comment marks; SCRIPT defaults to the
# running script. The header is the script's documentation and its help at once, so
# that the two cannot drift apart.
vt_help() {
    local script="${1:-$root/scripts/${0##*/}}"
    awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script"
}
