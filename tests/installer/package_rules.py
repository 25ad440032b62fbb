#!/usr/bin/env python3
"""The rules Windows Installer's own validation (the ICEs of its SDK, which do not run
here) would hold the package to, checked on the built tables (msiinfo export):

  key path      every component's key path is a file or a registry value of that very
                component, or, empty, the component's folder that it creates (ICE18, 19)
  one component no component GUID twice, no file installed twice to the same place by two
                components (ICE08, ICE30)
  custom action each custom action's kind matches its source (a DLL from the Binary table,
                a program among the files, a property); the deferred flags (no
                impersonation, rollback, commit) only on an action in the script; an action
                in the script sequenced between InstallInitialize and InstallFinalize and
                never in the user interface's sequence; an immediate action that runs an
                installed program only after InstallFinalize; the data a deferred action
                reads set before it (ICE12, 63, 68, 77)
  upgrade       every Upgrade row of this package's UpgradeCode, its property public and
                secure; a row that removes older versions reaches at most this
                ProductVersion (itself only with "include the maximum"), a row that
                detects newer ones starts at it, and no version is both (ICE61)
  secure        every public property a deferred action reads (its command line, or the
                CustomActionData set for it) is a secure property, so that the part of the
                install that runs as the system account sees what the command line gave
  no modify     ARPNOMODIFY only in a package without dialogs: one with dialogs has
                something to offer under Change

    package_rules.py PACKAGE.msi            the rules on the package; 1 and what fails
    package_rules.py --broken PACKAGE.msi   each rule seen failing: a copy of the package
                                            broken for it, case by case (CASES below)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Custom action type bits (msidefs.h).
KIND = 0x07            # 1 DLL, 2 program, 3 error text, 5/6 script, 7 nested install
SOURCE = 0x30          # 0 Binary table, 0x10 a file, 0x20 a folder, 0x30 a property
CONTINUE = 0x40
ROLLBACK = 0x100
COMMIT = 0x200
IN_SCRIPT = 0x400
NO_IMPERSONATE = 0x800
SET_PROPERTY = 0x33    # 51
SET_DIRECTORY = 0x23   # 35
ERROR_TEXT = 0x13      # 19
REGISTRY_KEY_PATH = 0x4
ONLY_DETECT = 0x2
MIN_INCLUSIVE = 0x100
MAX_INCLUSIVE = 0x200


def table(package, name):
    """Rows of a table as dictionaries by column name ([] when the table is missing)."""
    # (msiinfo export writes a table's streams into a folder of that name: run it in a
    # folder of its own.)
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run(["msiinfo", "export", package, name], capture_output=True, text=True, cwd=folder)
    if run.returncode != 0:
        return []
    lines = run.stdout.replace("\r\n", "\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def version(text):
    """A product version as Windows Installer compares it: its first three fields."""
    parts = [int(p) for p in text.split(".")[:3]] if text else []
    return tuple(parts + [0] * (3 - len(parts)))


def public(name):
    return name == name.upper() and any(c.isalpha() for c in name)


def references(text):
    """The properties a formatted text reads ([NAME]; not [#file], [!file], [$comp], ...)."""
    return {m for m in re.findall(r"\[([^\[\]]+)\]", text or "") if m[0] not in "#!$~\\%"}


def check(package):
    failures = []

    def fail(rule, what):
        failures.append(f"{rule}: {what}")

    components = {r["Component"]: r for r in table(package, "Component")}
    files = {r["File"]: r for r in table(package, "File")}
    registry = {r["Registry"]: r for r in table(package, "Registry")}
    created = {r["Component_"] for r in table(package, "CreateFolder")}
    properties = {r["Property"]: r["Value"] for r in table(package, "Property")}
    actions = {r["Action"]: r for r in table(package, "CustomAction")}
    binaries = {r["Name"] for r in table(package, "Binary")}
    directories = {r["Directory"]: r for r in table(package, "Directory")}
    execute = {r["Action"]: int(r["Sequence"]) for r in table(package, "InstallExecuteSequence")}
    ui = {r["Action"] for r in table(package, "InstallUISequence")}
    secure = set(properties.get("SecureCustomProperties", "").split(";")) - {""}

    # Key paths.
    for name, c in components.items():
        key, attributes = c["KeyPath"], int(c["Attributes"] or 0)
        if not key:
            if name not in created:
                fail("key path", f"component {name} has no key path and creates no folder")
        elif attributes & REGISTRY_KEY_PATH:
            if registry.get(key, {}).get("Component_") != name:
                fail("key path", f"component {name}'s key path {key} is no registry value of it")
        elif files.get(key, {}).get("Component_") != name:
            fail("key path", f"component {name}'s key path {key} is no file of it")

    # One component for each GUID and for each installed file.
    guids = {}
    for name, c in components.items():
        if c["ComponentId"]:
            if c["ComponentId"] in guids:
                fail("one component", f"components {guids[c['ComponentId']]} and {name} share the GUID "
                                      f"{c['ComponentId']}")
            guids[c["ComponentId"]] = name

    def folder(d, depth=0):
        row = directories.get(d)
        if row is None or depth > 20:
            return d
        target = row["DefaultDir"].split(":")[0].split("|")[-1]
        parent = row["Directory_Parent"]
        return (folder(parent, depth + 1) + "\\" if parent and parent != d else "") + target

    placed = {}
    for key, f in files.items():
        c = components.get(f["Component_"])
        if c is None:
            fail("one component", f"file {key} belongs to no component ({f['Component_']})")
            continue
        where = (folder(c["Directory_"]) + "\\" + f["FileName"].split("|")[-1]).lower()
        if where in placed and files[placed[where]]["Component_"] != f["Component_"]:
            fail("one component", f"{where} is installed twice, by {files[placed[where]]['Component_']} "
                                  f"({placed[where]}) and {f['Component_']} ({key})")
        placed.setdefault(where, key)

    # Custom actions against their sources and their place in the sequences.
    first, last = execute.get("InstallInitialize", -1), execute.get("InstallFinalize", -1)
    data_setters = {}
    for n, r in actions.items():
        if int(r["Type"]) & 0x3F == SET_PROPERTY:
            data_setters.setdefault(r["Source"], []).append(n)
    for name, a in actions.items():
        kind = int(a["Type"])
        base = kind & 0x3F
        if base & KIND in (1, 2, 5, 6) and kind & SOURCE == 0 and a["Source"] not in binaries:
            fail("custom action", f"{name} (type {kind}) runs {a['Source']}, which is not in the Binary table")
        if base == 0x12 and a["Source"] not in files:
            fail("custom action", f"{name} (type {kind}) runs {a['Source']}, which is not a file of the package")
        if base == SET_DIRECTORY and a["Source"] not in directories:
            fail("custom action", f"{name} (type {kind}) sets {a['Source']}, which is no folder")
        if base in (SET_PROPERTY, SET_DIRECTORY, ERROR_TEXT) and kind & (IN_SCRIPT | ROLLBACK | COMMIT | NO_IMPERSONATE):
            fail("custom action", f"{name} (type {kind}) sets a property or ends the install: "
                                  "it cannot run in the script")
        if kind & (ROLLBACK | COMMIT | NO_IMPERSONATE) and not kind & IN_SCRIPT:
            fail("custom action", f"{name} (type {kind}) is marked rollback, commit or no impersonation "
                                  "without running in the script")
        if kind & ROLLBACK and kind & COMMIT:
            fail("custom action", f"{name} (type {kind}) is marked rollback and commit")
        if kind & IN_SCRIPT:
            if name in ui:
                fail("custom action", f"{name} (type {kind}) runs in the script but is in the user interface's sequence")
            if name in execute and not first < execute[name] < last:
                fail("custom action", f"{name} (type {kind}) runs in the script but is sequenced at "
                                      f"{execute[name]}, outside InstallInitialize ({first}) .. InstallFinalize ({last})")
            for setter in data_setters.get(name, []):
                if name in execute and setter in execute and execute[setter] >= execute[name]:
                    fail("custom action", f"{name}'s CustomActionData is set by {setter} at {execute[setter]}, "
                                          f"after it runs ({execute[name]})")
        elif base == 0x12 and name in execute and execute[name] < last:
            fail("custom action", f"{name} (type {kind}) runs an installed program at {execute[name]}, "
                                  f"before InstallFinalize ({last}) has put it there")

    # Upgrade rows against this package's version.
    product = version(properties.get("ProductVersion", ""))
    removed, detected = [], []
    for r in table(package, "Upgrade"):
        what = f"row {r['ActionProperty']} ({r['VersionMin'] or '-'} .. {r['VersionMax'] or '-'})"
        if r["UpgradeCode"] != properties.get("UpgradeCode"):
            fail("upgrade", f"{what} is for {r['UpgradeCode']}, not this package's {properties.get('UpgradeCode')}")
        if not public(r["ActionProperty"]) or r["ActionProperty"] not in secure:
            fail("upgrade", f"{what}: {r['ActionProperty']} is not a public secure property")
        attributes = int(r["Attributes"] or 0)
        low = (version(r["VersionMin"]), bool(attributes & MIN_INCLUSIVE)) if r["VersionMin"] else None
        high = (version(r["VersionMax"]), bool(attributes & MAX_INCLUSIVE)) if r["VersionMax"] else None
        if attributes & ONLY_DETECT:
            detected.append((what, low))
            if low is None or low[0] < product:
                fail("upgrade", f"{what} detects a newer version from below this package's "
                                f"{properties.get('ProductVersion')}")
        else:
            removed.append((what, high))
            if high is None or high[0] > product:
                fail("upgrade", f"{what} would remove a version newer than this package's "
                                f"{properties.get('ProductVersion')}")
    for what_removed, high in removed:
        for what_detected, low in detected:
            if high and low and (high[0] > low[0] or (high[0] == low[0] and high[1] and low[1])):
                fail("upgrade", f"{what_removed} and {what_detected} both take version {'.'.join(map(str, low[0]))}")

    # Secure properties for what the deferred steps read.
    data = {}
    for n, r in actions.items():
        if int(r["Type"]) & 0x3F == SET_PROPERTY:
            data.setdefault(r["Source"], set()).update(references(r["Target"]))
    for name, a in actions.items():
        if not int(a["Type"]) & IN_SCRIPT:
            continue
        reads = data.get(name, set()) | (references(a["Target"]) if int(a["Type"]) & 0x3F != 1 else set())
        for p in sorted(reads):
            if public(p) and p not in secure:
                fail("secure", f"{name} runs as part of the script and reads {p}, which is not a secure property")

    # Nothing to modify, or a Change button.
    if properties.get("ARPNOMODIFY") and table(package, "Dialog"):
        fail("no modify", "ARPNOMODIFY is set, but the package has dialogs: Change would have something to offer")
    return failures


# Each rule broken on a copy of the package by msibuild queries: (rule, queries, what the
# check must then say). A query that fails leaves msibuild's exit status alone: a case
# whose copy is not broken fails as "the check found nothing". In the queries, {code} is
# the package's UpgradeCode and {version} its ProductVersion (the Upgrade table's columns
# are its key: a row is changed by deleting it and inserting another).
def cases():
    secure_without = lambda drop: (
        "UPDATE `Property` SET `Value` = '{}' WHERE `Property` = 'SecureCustomProperties'", drop)
    return [
        ("key path", ["UPDATE `Component` SET `KeyPath` = 'VTBridge.chm' WHERE `Component` = 'Program'"],
         "component Program's key path VTBridge.chm is no file of it"),
        ("key path", ["UPDATE `Component` SET `Attributes` = 0 WHERE `Component` = 'Choices'"],
         "component Choices's key path"),
        ("key path", ["DELETE FROM `CreateFolder` WHERE `Component_` = 'MakerFolder'"],
         "component MakerFolder has no key path and creates no folder"),
        ("one component", ["UPDATE `File` SET `FileName` = 'VantrelBridge.exe' WHERE `File` = 'VTBridge.chm'"],
         "vantrelbridge.exe is installed twice"),
        ("one component", ["UPDATE `Component` SET `ComponentId` = '{E1E6C74F-EEDC-487B-B63B-9F29CA343248}' "
                           "WHERE `Component` = 'Help'"],
         "share the GUID"),
        ("custom action", ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1030 WHERE `Action` = 'VtFirewallRule'"],
         "VtFirewallRule (type 3073) runs in the script but is sequenced at 1030"),
        ("custom action", ["UPDATE `CustomAction` SET `Type` = 2049 WHERE `Action` = 'VtCheckProperties'"],
         "VtCheckProperties (type 2049) is marked rollback, commit or no impersonation without running in the script"),
        ("custom action", ["UPDATE `CustomAction` SET `Type` = 321 WHERE `Action` = 'VtFirewallRuleRollback'"],
         "VtFirewallRuleRollback (type 321) is marked rollback"),
        ("custom action", ["UPDATE `CustomAction` SET `Source` = 'NoSuchBinary' WHERE `Action` = 'VtLogRights'"],
         "VtLogRights (type 3137) runs NoSuchBinary, which is not in the Binary table"),
        ("custom action", ["UPDATE `InstallExecuteSequence` SET `Sequence` = 4010 WHERE `Action` = 'VtFirewallRuleData'"],
         "VtFirewallRule's CustomActionData is set by VtFirewallRuleData at 4010"),
        ("custom action", ["UPDATE `CustomAction` SET `Type` = 1075 WHERE `Action` = 'VtLogRightsData'"],
         "VtLogRightsData (type 1075) sets a property"),
        ("upgrade", ["DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
                     "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) "
                     "VALUES ('{code}', '', '9.0.0', 513, 'WIX_UPGRADE_DETECTED')"],
         "would remove a version newer"),
        ("upgrade", ["DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_DOWNGRADE_DETECTED'",
                     "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) "
                     "VALUES ('{code}', '{version}', '', 258, 'WIX_DOWNGRADE_DETECTED')"],
         "both take version"),
        ("upgrade", ["DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_DOWNGRADE_DETECTED'",
                     "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) "
                     "VALUES ('{code}', '1.0.0', '', 2, 'WIX_DOWNGRADE_DETECTED')"],
         "detects a newer version from below"),
        ("upgrade", [secure_without("WIX_UPGRADE_DETECTED")],
         "WIX_UPGRADE_DETECTED is not a public secure property"),
        ("secure", [secure_without("INSTALLDIR")],
         "VtFirewallRule runs as part of the script and reads INSTALLDIR, which is not a secure property"),
        ("secure", [secure_without("VIEWERS")],
         "reads VIEWERS, which is not a secure property"),
        ("no modify", ["CREATE TABLE `Dialog` (`Dialog` CHAR(72) NOT NULL, `HCentering` SHORT NOT NULL, "
                       "`VCentering` SHORT NOT NULL, `Width` SHORT NOT NULL, `Height` SHORT NOT NULL, "
                       "`Attributes` LONG, `Title` CHAR(128) LOCALIZABLE, `Control_First` CHAR(50) NOT NULL, "
                       "`Control_Default` CHAR(50), `Control_Cancel` CHAR(50) PRIMARY KEY `Dialog`)",
                       "INSERT INTO `Dialog` (`Dialog`, `HCentering`, `VCentering`, `Width`, `Height`, "
                       "`Control_First`) VALUES ('Welcome', 50, 50, 370, 270, 'Next')"],
         "ARPNOMODIFY is set, but the package has dialogs"),
    ]


def broken(package):
    failures = []
    found = check(package)
    if found:
        failures.append("the package as built already fails: " + "; ".join(found))
    properties = {r["Property"]: r["Value"] for r in table(package, "Property")}
    secure = properties.get("SecureCustomProperties", "")
    with tempfile.TemporaryDirectory() as scratch:
        for n, (rule, queries, expected) in enumerate(cases()):
            copy = os.path.join(scratch, f"case{n}.msi")
            shutil.copy(package, copy)
            args = ["msibuild", copy]
            for q in queries:
                if isinstance(q, tuple):  # the secure properties without one
                    q = q[0].format(";".join(p for p in secure.split(";") if p != q[1]))
                else:
                    q = q.replace("{code}", properties.get("UpgradeCode", "")).replace(
                        "{version}", properties.get("ProductVersion", ""))
                args += ["-q", q]
            subprocess.run(args, capture_output=True)
            said = check(copy)
            hit = [f for f in said if f.startswith(rule + ":") and expected in f]
            print(f"case {n} ({rule}): {'seen failing' if hit else 'NOT SEEN'}: {hit[0] if hit else said[:3]}")
            if not hit:
                failures.append(f"case {n}: the {rule} rule did not say \"{expected}\" on a table broken for it "
                                f"(it said: {said[:3]})")
    return failures


def main():
    if sys.argv[1] == "--broken":
        failures = broken(sys.argv[2])
    else:
        failures = check(sys.argv[1])
    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print(f"{sys.argv[-1]}: " + ("every rule seen failing on a table broken for it" if sys.argv[1] == "--broken"
                                     else "the tables keep the rules"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
