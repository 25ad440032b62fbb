#!/usr/bin/env bash
# Signs programs, libraries or a package in place (Authenticode, SHA-256) with the build's
# certificate, when it has one; without one it changes nothing.
#   sign.sh FILE...
# Environment:
#   VT_SIGN_PKCS12    the PKCS#12 file (code-signing certificate, its chain, its key);
#                     empty or unset: the files stay unsigned
#   VT_SIGN_PASSWORD  its password. It reaches osslsigncode through a pipe that only the
#                     signer reads, never on a command line, which any user of the machine
#                     can list and build logs record.
set -euo pipefail
[ -n "${VT_SIGN_PKCS12:-}" ] || exit 0
[ -r "$VT_SIGN_PKCS12" ] || { echo "sign: cannot read the certificate file $VT_SIGN_PKCS12" >&2; exit 1; }
for f in "$@"; do
    signed="$f.signed"
    rm -f "$signed"
    if ! osslsigncode sign -pkcs12 "$VT_SIGN_PKCS12" -readpass <(printf '%s' "${VT_SIGN_PASSWORD:-}") \
            -h sha256 -n "Vantrel-Bridge" -in "$f" -out "$signed" >"$f.sign.log" 2>&1; then
        cat "$f.sign.log" >&2
        rm -f "$signed" "$f.sign.log"
        echo "sign: signing $f failed" >&2
        exit 1
    fi
    rm -f "$f.sign.log"
    mv "$signed" "$f"
done
