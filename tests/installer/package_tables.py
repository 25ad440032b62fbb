#!/usr/bin/env python3
"""Reads VantrelBridge.msi's tables with msiinfo and checks what Wine's msiexec cannot show
by acting on it: the helper's firewall and log steps (run as the system account, at the
right moment, on the right condition), the public properties, the upgrade rules, and what
the package installs (never a RAPI.DLL).

    package_tables.py PACKAGE.msi VERSION
"""
import subprocess
import sys

# Custom action type bits.
FILE_WITH_COMMAND_LINE = 18
IGNORE_EXIT_CODE = 0x40
ROLLBACK = 0x100
IN_SCRIPT = 0x400
NO_IMPERSONATE = 0x800
TYPE_MASK = 0x3F

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def table(package, name):
    """Rows of a table as dictionaries by column name ([] when the table is missing)."""
    run = subprocess.run(["msiinfo", "export", package, name], capture_output=True, text=True)
    if run.returncode != 0:
        return []
    lines = run.stdout.split("\r\n") if "\r\n" in run.stdout else run.stdout.split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def main():
    package, version = sys.argv[1], sys.argv[2]
    actions = {r["Action"]: r for r in table(package, "CustomAction")}
    sequence = {r["Action"]: r for r in table(package, "InstallExecuteSequence")}
    properties = {r["Property"]: r["Value"] for r in table(package, "Property")}
    files = {r["FileName"].split("|")[-1]: r for r in table(package, "File")}

    def seq(action):
        return int(sequence[action]["Sequence"]) if action in sequence else -1

    # (action, command line, exit code checked, rollback, condition)
    helper = [
        ("VtFirewallRule", 'firewall "[VIEWERS]"', True, False, "NOT Installed"),
        ("VtLogRights", "logs", True, False, 'NOT REMOVE = "ALL"'),
        ("VtFirewallRuleRollback", "firewall-remove", False, True, "NOT Installed"),
        ("VtLogRightsRollback", "logs-remove", False, True,
         "NOT Installed AND NOT WIX_UPGRADE_DETECTED"),
        ("VtFirewallRuleRemove", "firewall-remove", False, False, 'REMOVE = "ALL"'),
        ("VtLogsRemove", "logs-remove", False, False,
         'REMOVE = "ALL" AND NOT UPGRADINGPRODUCTCODE'),
    ]
    for name, command, checked, rollback, condition in helper:
        row = actions.get(name)
        check(row is not None, f"no custom action {name}")
        if row is None:
            continue
        kind = int(row["Type"])
        check(kind & TYPE_MASK == FILE_WITH_COMMAND_LINE and row["Source"] == "vtsetup.exe",
              f"{name} does not run the installed vtsetup.exe (type {kind}, {row['Source']})")
        check(row["Target"] == command, f"{name} runs '{row['Target']}', not '{command}'")
        check(kind & IN_SCRIPT and kind & NO_IMPERSONATE,
              f"{name} does not run deferred as the system account (type {kind})")
        check(bool(kind & ROLLBACK) == rollback, f"{name}: rollback bit wrong (type {kind})")
        check(bool(kind & IGNORE_EXIT_CODE) != checked, f"{name}: exit code handling wrong (type {kind})")
        check(name in sequence and sequence[name]["Condition"] == condition,
              f"{name} runs on '{sequence.get(name, {}).get('Condition')}', not '{condition}'")

    # Additions once the helper is installed, each after its rollback; removals while it
    # is still there; both inside the transaction.
    check(seq("InstallFiles") < seq("VtFirewallRuleRollback") < seq("VtFirewallRule")
          < seq("VtLogRightsRollback") < seq("VtLogRights") < seq("InstallFinalize"),
          "the install steps are out of order")
    check(seq("InstallInitialize") < seq("VtFirewallRuleRemove") < seq("RemoveFiles")
          and seq("InstallInitialize") < seq("VtLogsRemove") < seq("RemoveFiles"),
          "the removals are not between InstallInitialize and RemoveFiles")
    # An older version goes entirely (its rule with it) before this one adds its own.
    check(0 < seq("RemoveExistingProducts") < seq("InstallInitialize"),
          "the older version is not removed before this one installs")

    check(properties.get("VIEWERS") == "LocalSubnet", "VIEWERS does not default to LocalSubnet")
    check(properties.get("AUTOSTART") == "1", "AUTOSTART is not on by default")
    check(properties.get("ALLUSERS") == "1", "not a per-machine package")
    check(properties.get("ProductVersion") == version, f"version is not {version}")
    # Programs and Features shows the program's own icon.
    icons = {r["Name"] for r in table(package, "Icon")}
    check(properties.get("ARPPRODUCTICON") in icons, "ARPPRODUCTICON names no icon of the package")
    secure = properties.get("SecureCustomProperties", "").split(";")
    check("VIEWERS" in secure and "AUTOSTART" in secure, "VIEWERS and AUTOSTART are not secure")

    conditions = table(package, "Condition")
    check(any(r["Feature_"] == "Autostart" and r["Level"] == "0"
              and r["Condition"] == 'AUTOSTART <> "1"' for r in conditions),
          "AUTOSTART<>1 does not leave out the start-up feature")
    runs = [r for r in table(package, "Registry")
            if r["Key"] == r"Software\Microsoft\Windows\CurrentVersion\Run"]
    check(len(runs) == 1 and runs[0]["Root"] == "2" and runs[0]["Name"] == "Vantrel-Bridge"
          and runs[0]["Value"] == '"[INSTALLDIR]VantrelBridge.exe"',
          f"the start-up entry is not HKLM Run Vantrel-Bridge: {runs}")
    check(any(r["Feature_"] == "Autostart" and runs and r["Component_"] == runs[0]["Component_"]
              for r in table(package, "FeatureComponents")),
          "the start-up entry is not in the Autostart feature")

    upgrades = table(package, "Upgrade")
    check(any(r["VersionMax"] == version and int(r["Attributes"]) & 0x201 == 0x201
              for r in upgrades), "the same version is not replaced on a new install")
    check(any(r["VersionMin"] == version and int(r["Attributes"]) & 2 for r in upgrades),
          "a newer version is not detected")
    check(any("WIX_DOWNGRADE_DETECTED" in r["Condition"] for r in table(package, "LaunchCondition")),
          "an older version over a newer one is not refused")

    for name in ("VantrelBridge.exe", "VTBridge.chm", "vtsetup.exe", "FrenchCanada.dll", "vtprobe.exe"):
        check(name in files, f"{name} is not in the package")
    check(not any(n.lower() == "rapi.dll" for n in files), "the package carries a RAPI.DLL")
    components = {r["Component"]: r for r in table(package, "Component")}
    dirs = {r["Directory"]: r for r in table(package, "Directory")}
    for name in files:
        comp = components.get(files[name]["Component_"], {})
        check(comp.get("Directory_") == "INSTALLDIR", f"{name} is not installed into INSTALLDIR")
    chain = []  # (directory, its name) from INSTALLDIR up
    d = "INSTALLDIR"
    while d in dirs and len(chain) < 10:
        chain.append((d, dirs[d]["DefaultDir"].split("|")[-1].split(":")[-1]))
        d = dirs[d]["Directory_Parent"]
    check([name for _, name in chain[:2]] == ["Vantrel-Bridge", "Ostrevan"]
          and len(chain) > 2 and chain[2][0] == "ProgramFilesFolder",
          f"INSTALLDIR is not [ProgramFilesFolder]Ostrevan\\Vantrel-Bridge: {chain}")
    feature_rows = {r["Feature"]: r for r in table(package, "Feature")}
    extras = [r for r in table(package, "FeatureComponents")
              if components.get(r["Component_"], {}).get("KeyPath") in ("FrenchCanada.dll", "vtprobe.exe")]
    check(len(extras) == 2 and all(int(feature_rows[r["Feature_"]]["Level"]) > 1 for r in extras),
          "FrenchCanada.dll and vtprobe.exe are not an optional feature")
    check(any(r["Directory_"] == "OstrevanFolder" for r in table(package, "CreateFolder")),
          "the maker's folder is not the package's own (it would stay behind)")
    shortcuts = table(package, "Shortcut")
    check(any(r["Directory_"] == "ProgramMenuFolder" and r["Target"] == "[#VantrelBridge.exe]"
              for r in shortcuts), "no Start-menu shortcut to the program")

    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print(f"{package}: the tables hold what they should")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
