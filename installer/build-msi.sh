#!/usr/bin/env bash
# Builds VantrelBridge.msi: wixl makes the package from VantrelBridge.wxs, then msibuild adds
# the two things wixl 0.101 cannot write (checked: it refuses a <Condition> in a feature and
# has no AllowSameVersionUpgrades):
#   - the Condition row that leaves out the "start with Windows" feature when AUTOSTART<>1;
#   - the upgrade row's "include the maximum" bit, so that a rebuilt package of the same
#     version replaces the installed one instead of installing beside it;
#   - the folder of the RemoveFolder entry (wixl always writes the component's own).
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

upgrade_code=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "UpgradeCode" { print $2 }')
[ -n "$upgrade_code" ] || { echo "build-msi: no UpgradeCode in $tmp" >&2; exit 1; }

# Upgrade attributes: 1 = detect and remove, 512 = the maximum version is included.
msibuild "$tmp" \
    -q "CREATE TABLE \`Condition\` (\`Feature_\` CHAR(38) NOT NULL, \`Level\` SHORT NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`Feature_\`, \`Level\`)" \
    -q "INSERT INTO \`Condition\` (\`Feature_\`, \`Level\`, \`Condition\`) VALUES ('Autostart', 0, 'AUTOSTART <> \"1\"')" \
    -q "UPDATE \`RemoveFile\` SET \`DirProperty\` = 'OstrevanFolder' WHERE \`FileKey\` = 'RemoveOstrevanFolder'" \
    -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
    -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '', '$version', 513, 'WIX_UPGRADE_DETECTED')"

# A query that fails leaves msibuild's exit status alone: check the result.
msiinfo export "$tmp" Condition | grep -q 'AUTOSTART' \
    || { echo "build-msi: the Condition row is missing" >&2; exit 1; }
msiinfo export "$tmp" RemoveFile | grep -q 'OstrevanFolder' \
    || { echo "build-msi: the RemoveFile row was not changed" >&2; exit 1; }
msiinfo export "$tmp" Upgrade | grep -q "$version	.*513" \
    || { echo "build-msi: the upgrade row is missing" >&2; exit 1; }
rm -rf "$stage"
mv "$tmp" "$out"
