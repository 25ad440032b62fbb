#!/usr/bin/env bash
# Builds VantrelBridge.msi (or the French build's VantrelBridge-fr-CA.msi): wixl makes the
# package from VantrelBridge.wxs, then msibuild adds what wixl 0.101 cannot write (checked:
# it refuses a <Condition> in a component or a feature, has no AllowSameVersionUpgrades nor
# MajorUpgrade's Schedule, ignores Package's Languages and writes no file versions):
#   - the condition that installs the start-up entry only when AUTOSTART is 1, and the
#     bridge's own list of viewers only when ALLOWEDVIEWERS is given and is not "*"
#     (VtAllowedViewers: the list without the blanks around it);
#   - the search for the folder the bridge is installed in (the program's component,
#     whatever version installed it: CompLocator, type 1 with no Signature row, which
#     gives the folder of the component's key file), which an upgrade, a repair and a
#     removal take as INSTALLDIR;
#   - the removal of vtsetup.exe from the program's folder, where versions before 4.05
#     build 29 installed their helper (Wine's msiexec removes an older version from its
#     default folder and leaves it behind in another; nothing runs it any more);
#   - the upgrade row's "include the maximum" bit, so that a rebuilt package of the same
#     version replaces the installed one instead of installing beside it;
#   - VIEWERS, AUTOSTART, FIREWALLPROFILES, ALLOWEDVIEWERS and INSTALLDIR among the secure properties, so that a value
#     given on the command line reaches the part of the install that runs as the system
#     account also when a deployment tool, not an administrator, starts msiexec;
#   - the custom actions' types: wixl ignores Execute="rollback" and would make the
#     rollbacks immediate actions, run while the install is still being planned, and it
#     marks the immediate actions (the check, every property it sets: 51) "no
#     impersonation" (+ 2048), a flag only deferred actions may have;
#   - the older version's removal (RemoveExistingProducts) just after InstallInitialize,
#     inside the transaction (the wxs says why);
#   - the summary's language (Template "Intel;LANGUAGE");
#   - the programs' and the library's versions and languages in the File table (what
#     Windows Installer compares before it replaces a file), and no hash for them: a hash
#     is for files without a version.
#   build-msi.sh OUTPUT.msi PACKAGE_VERSION FILE_VERSION WXS FILE...
# VT_MSI_LANGUAGE (default 1033) is the build's interface language: 3084 makes the French
# package (FrenchCanada.dll in the bridge's own feature, the summary's language French
# (Canada)). Programs and Features' help link, about link, contact and comment are read
# from the product's one place for names, src/diag/BridgeNames.h (VT_MSI_NAMES: another).
# With VT_SIGN_PKCS12 (and VT_SIGN_PASSWORD) in the environment the package is signed
# (sign.sh); the FILEs are put in as they are, signed by the build or not.
# PACKAGE_VERSION is the product's (three fields), FILE_VERSION the files' version records'
# (cmake/VtVersion.cmake); the FILEs go into the package by name.
set -euo pipefail
out="$1"; version="$2"; file_version="$3"; wxs="$4"; shift 4
language="${VT_MSI_LANGUAGE:-1033}"
names="${VT_MSI_NAMES:-$(cd "$(dirname "$0")/.." && pwd)/src/diag/BridgeNames.h}"
# constexpr const char* NAME = "value";  ->  value
name_value() {
    local v
    v=$(sed -n "s/^constexpr const char\* $1 = \"\(.*\)\";\$/\1/p" "$names")
    [ -n "$v" ] || { echo "build-msi: no $1 in $names" >&2; exit 1; }
    printf '%s' "$v"
}
help_link=$(name_value MAKER_HELP_LINK); about_link=$(name_value MAKER_ABOUT_LINK)
contact=$(name_value MAKER_CONTACT)
# The package's own texts in its language.
in_language=""; [ "$language" = 3084 ] && in_language=_FR_CA
comment=$(name_value PRODUCT_COMMENT$in_language); probe_title=$(name_value PROBE_FEATURE_TITLE$in_language)

stage="$out.stage"
rm -rf "$stage"
mkdir -p "$stage"
# FOLDER=FILE puts a file into a folder of the package's own (the policy templates of
# each language share a name).
for f in "$@"; do
    case "$f" in
        *=*) mkdir -p "$stage/${f%%=*}"; cp "${f#*=}" "$stage/${f%%=*}/" ;;
        *) cp "$f" "$stage/" ;;
    esac
done
tmp="$out.tmp"
rm -f "$tmp"
# wixl looks for each File's Source relative to the folder it runs in.
(cd "$stage" && wixl -a x86 -D ProductVersion="$version" -D FileVersion="$file_version" \
    -D Language="$language" -D HelpLink="$help_link" -D AboutLink="$about_link" \
    -D Contact="$contact" -D Comment="$comment" -D ProbeTitle="$probe_title" -o "$tmp" "$wxs")

upgrade_code=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "UpgradeCode" { print $2 }' | tr -d '\r')
[ -n "$upgrade_code" ] || { echo "build-msi: no UpgradeCode in $tmp" >&2; exit 1; }

# The program's component, by which the next package finds the installed folder.
program_component=$(msiinfo export "$tmp" Component | awk -F'\t' '$1 == "Program" { print $2 }' | tr -d '\r')
[ -n "$program_component" ] || { echo "build-msi: no Program component in $tmp" >&2; exit 1; }

secure=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')

# Custom action type: 1 a DLL of the Binary table, + 64 its result ignored, + 256 + 1024
# rollback (in the script), + 2048 as the system account; the check is a plain 1.
rollback_type=$((1 + 64 + 256 + 1024 + 2048))
check_type=1
# Upgrade attributes: 1 = the older version's feature states carry over (the optional
# feature stays as it was), 512 = the maximum version is included.
# File languages: the version records' (US English; French (Canada) for FrenchCanada.dll,
# which only the French package holds).
versioned=(VantrelBridge.exe vtprobe.exe)
[ "$language" = 3084 ] && versioned+=(FrenchCanada.dll)
file_rows=()
for f in "${versioned[@]}"; do
    # One statement each: msibuild's DELETE with ORs left rows behind.
    file_rows+=(-q "UPDATE \`File\` SET \`Version\` = '$file_version', \`Language\` = '1033' WHERE \`File\` = '$f'"
                -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$f'")
done
msibuild "$tmp" \
    -q "UPDATE \`Component\` SET \`Condition\` = 'AUTOSTART = \"1\"' WHERE \`Component\` = 'StartWithWindows'" \
    -q "UPDATE \`Component\` SET \`Condition\` = 'VtAllowedViewers AND VtAllowedViewers <> \"*\"' WHERE \`Component\` = 'MachineViewers'" \
    -q "CREATE TABLE \`CompLocator\` (\`Signature_\` CHAR(72) NOT NULL, \`ComponentId\` CHAR(38) NOT NULL, \`Type\` SHORT PRIMARY KEY \`Signature_\`)" \
    -q "INSERT INTO \`CompLocator\` (\`Signature_\`, \`ComponentId\`, \`Type\`) VALUES ('InstalledProgram', '$program_component', 1)" \
    -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('VT_INSTALLED_DIR', 'InstalledProgram')" \
    -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('OldHelper', 'Program', 'vtsetup.exe', 'INSTALLDIR', 3)" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = $rollback_type WHERE \`Action\` = 'VtFirewallRuleRollback' OR \`Action\` = 'VtFirewallRuleRemoveRollback' OR \`Action\` = 'VtLogRightsRollback'" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = $check_type WHERE \`Action\` = 'VtCheckProperties' OR \`Action\` = 'VtAllowedViewersTrimmed'" \
    -q "UPDATE \`CustomAction\` SET \`Type\` = 51 WHERE \`Type\` = $((51 + 2048))" \
    -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1501 WHERE \`Action\` = 'RemoveExistingProducts'" \
    -q "UPDATE \`Property\` SET \`Value\` = 'VIEWERS;AUTOSTART;FIREWALLPROFILES;ALLOWEDVIEWERS;INSTALLDIR;$secure' WHERE \`Property\` = 'SecureCustomProperties'" \
    "${file_rows[@]}" \
    -q "UPDATE \`File\` SET \`Language\` = '3084' WHERE \`File\` = 'FrenchCanada.dll'" \
    -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
    -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# The summary's language; its other fields as wixl wrote them.
summary=$(msiinfo suminfo "$tmp")
package_code=$(sed -n 's/^Revision number (UUID): //p' <<<"$summary")
author=$(sed -n 's/^Author: //p' <<<"$summary"); subject=$(sed -n 's/^Subject: //p' <<<"$summary")
msibuild "$tmp" -s "$subject" "$author" "Intel;$language" "$package_code"

# A query that fails leaves msibuild's exit status alone: check the result. Each table is
# read whole before it is searched: grep -q in a pipe would end msiinfo early, and
# pipefail would then report a row that is there as missing.
table() { msiinfo export "$tmp" "$1"; }
component=$(table Component); property=$(table Property)
custom_action=$(table CustomAction); upgrade=$(table Upgrade); file=$(table File)
grep -q '^StartWithWindows	.*AUTOSTART = "1"' <<<"$component" \
    || { echo "build-msi: the start-up entry's condition is missing" >&2; exit 1; }
grep -q '^MachineViewers	.*	VtAllowedViewers AND VtAllowedViewers <> "\*"	' <<<"$component" \
    || { echo "build-msi: the machine's list of viewers has no condition" >&2; exit 1; }
grep -q 'SecureCustomProperties	VIEWERS;AUTOSTART;FIREWALLPROFILES;ALLOWEDVIEWERS;INSTALLDIR;' <<<"$property" \
    || { echo "build-msi: VIEWERS, AUTOSTART, FIREWALLPROFILES, ALLOWEDVIEWERS and INSTALLDIR are not secure properties" >&2; exit 1; }
grep -q "^Template: Intel;$language\$" <<<"$(msiinfo suminfo "$tmp")" \
    || { echo "build-msi: the summary's language is not $language" >&2; exit 1; }
grep -q '^RemoveExistingProducts		1501' <<<"$(table InstallExecuteSequence)" \
    || { echo "build-msi: the older version's removal is not after InstallInitialize" >&2; exit 1; }
grep -q "^VT_INSTALLED_DIR	InstalledProgram" <<<"$(table AppSearch)" \
    && grep -q "^InstalledProgram	$program_component	1" <<<"$(table CompLocator)" \
    || { echo "build-msi: the search for the installed folder is missing" >&2; exit 1; }
grep -q "^OldHelper	Program	vtsetup.exe	INSTALLDIR	3" <<<"$(table RemoveFile)" \
    || { echo "build-msi: the old helper's removal is missing" >&2; exit 1; }
hash=$(table MsiFileHash)
[ "$(grep -c "	$file_version	" <<<"$file")" = ${#versioned[@]} ] && ! grep -q '\.exe\|\.dll' <<<"$hash" \
    || { echo "build-msi: the File table's versions were not written" >&2; exit 1; }
! grep -q "	$((51 + 2048))	" <<<"$custom_action" \
    || { echo "build-msi: a property is still set with the no-impersonation flag" >&2; exit 1; }
[ "$(grep -c "Rollback	$rollback_type	" <<<"$custom_action")" = 3 ] \
    || { echo "build-msi: the rollback actions' type was not changed" >&2; exit 1; }
grep -q "$version	.*513" <<<"$upgrade" \
    || { echo "build-msi: the upgrade row is missing" >&2; exit 1; }
rm -rf "$stage"
# With the build's certificate, the package is signed now, after its last table change:
# any change after the signature breaks it.
bash "$(dirname "$0")/sign.sh" "$tmp"
mv "$tmp" "$out"
