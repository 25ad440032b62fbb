#!/usr/bin/env bash
# Builds VantrelBridge.msi: wixl makes the package from VantrelBridge.wxs, then msibuild adds
# the two things wixl 0.101 cannot write (checked: it refuses a <Condition> in a feature and
# has no AllowSameVersionUpgrades):
#   - the Condition row that leaves out the "start with Windows" feature when AUTOSTART<>1;
#   - the upgrade row's "include the maximum" bit, so that a rebuilt package of the same
#     version replaces the installed one instead of installing beside it;
#   - VIEWERS and AUTOSTART among the secure properties, so that a value given on the
#     command line reaches the part of the install that runs as the system account also
#     when a deployment tool, not an administrator, starts msiexec;
#   - the rollback actions' type: wixl ignores Execute="rollback" and would make them
#     immediate actions, run while the install is still being planned.
#   build-msi.sh OUTPUT.msi VERSION WXS FILE...   (the FILEs go into the package by name)
set -euo pipefail
out="$1"; version="$2"; wxs="$3"; shift 3

stage="$out.stage"
rm -rf "$stage"
mkdir -p "$stage"
for f in "$@"; do
    cp "$f" "$stage/"
done
tmp="$out.tmp"
rm -f "$tmp"
# wixl looks for each File's Source relative to the folder it runs in.
(cd "$stage" && wixl -a x86 -D ProductVersion="$version" -o "$tmp" "$wxs")

upgrade_code=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "UpgradeCode" { print $2 }' | tr -d '\r')
[ -n "$upgrade_code" ] || { echo "build-msi: no UpgradeCode in $tmp" >&2; exit 1; }

secure=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')

# Custom action type: 18 an installed file run with a command line, + 64 its exit code
# ignored, + 256 + 1024 rollback (in the script), + 2048 as the system account.
rollback_type=$((18 + 64 + 256 + 1024 + 2048))
# Upgrade attributes: 1 = detect and remove, 512 = the maximum version is included.
msibuild "$tmp" \
    -q "CREATE TABLE \`Condition\` (\`Feature_\` CHAR(38) NOT NULL, \`Level\` SHORT NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`Feature_\`, \`Level\`)" \
    -q "INSERT INTO \`Condition\` (\`Feature_\`, \`Level\`, \`Condition\`) VALUES ('Autostart', 0, 'AUTOSTART <> \"1\"')" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = $rollback_type WHERE \`Action\` = 'VtFirewallRuleRollback' OR \`Action\` = 'VtLogRightsRollback'" \
    -q "UPDATE \`Property\` SET \`Value\` = 'VIEWERS;AUTOSTART;$secure' WHERE \`Property\` = 'SecureCustomProperties'" \
    -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
    -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '', '$version', 513, 'WIX_UPGRADE_DETECTED')"

# A query that fails leaves msibuild's exit status alone: check the result. Each table is
# read whole before it is searched: grep -q in a pipe would end msiinfo early, and
# pipefail would then report a row that is there as missing.
table() { msiinfo export "$tmp" "$1"; }
condition=$(table Condition); property=$(table Property)
custom_action=$(table CustomAction); upgrade=$(table Upgrade)
grep -q 'AUTOSTART' <<<"$condition" \
    || { echo "build-msi: the Condition row is missing" >&2; exit 1; }
grep -q 'SecureCustomProperties	VIEWERS;AUTOSTART;' <<<"$property" \
    || { echo "build-msi: VIEWERS and AUTOSTART are not secure properties" >&2; exit 1; }
[ "$(grep -c "Rollback	$rollback_type	" <<<"$custom_action")" = 2 ] \
    || { echo "build-msi: the rollback actions' type was not changed" >&2; exit 1; }
grep -q "$version	.*513" <<<"$upgrade" \
    || { echo "build-msi: the upgrade row is missing" >&2; exit 1; }
rm -rf "$stage"
mv "$tmp" "$out"
