#!/usr/bin/env python3
"""Reads VantrelBridge.msi's tables with msiinfo and checks what Wine's msiexec cannot show
by acting on it: the helper's firewall and log steps (run as the system account, at the
right moment, on the right condition), the public properties and where they are
remembered, the upgrade rules, and what the package installs (never a RAPI.DLL, and each
program and library with the version its own version record holds). Also that the README
names the build's version.

    package_tables.py PACKAGE.msi VERSION PACKAGE_VERSION README.md FILE...
(VERSION the files', PACKAGE_VERSION the product's; the FILEs are the programs and the
library as the build made them)
"""
import os
import struct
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


def fixed_file_version(path):
    """The file version of a program's version record (VS_FIXEDFILEINFO), or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


CHOICES_KEY = r"Software\Ostrevan\Vantrel-Bridge\Setup"
# The administrator's choices: each is searched for into a property of its own (AppSearch
# would overwrite what the command line gave) and defaults to this.
CHOICES = {"VIEWERS": ("VT_REMEMBERED_VIEWERS", "LocalSubnet"),
           "FIREWALLPROFILES": ("VT_REMEMBERED_PROFILES", "domain,private"),
           "AUTOSTART": ("VT_REMEMBERED_AUTOSTART", "1"),
           # Empty, every address, is what no value means: nothing to set.
           "ALLOWEDVIEWERS": ("VT_REMEMBERED_ALLOWEDVIEWERS", None)}
MACHINE_KEY = r"Software\Ostrevan\Vantrel-Bridge"
# The policy templates, by their File keys, and the folder each goes to below INSTALLDIR.
POLICY_FILES = {"VantrelBridge.admx": r"policy",
                "VantrelBridge.en_US.adml": r"policy\en-US",
                "VantrelBridge.fr_CA.adml": r"policy\fr-CA"}
SET_PROPERTY = 51
FIREWALL_COMMAND = 'firewall "[VIEWERS]" "[VT_VIEWERS_FROM]" "[FIREWALLPROFILES]" "[VT_PROFILES_FROM]"'


def main():
    package, version, package_version, readme = sys.argv[1:5]
    binaries = sys.argv[5:]
    actions = {r["Action"]: r for r in table(package, "CustomAction")}
    sequence = {r["Action"]: r for r in table(package, "InstallExecuteSequence")}
    properties = {r["Property"]: r["Value"] for r in table(package, "Property")}
    all_files = table(package, "File")
    files = {r["FileName"].split("|")[-1]: r for r in all_files if r["File"] not in POLICY_FILES}
    policy_files = {r["File"]: r for r in all_files if r["File"] in POLICY_FILES}

    def seq(action):
        return int(sequence[action]["Sequence"]) if action in sequence else -1

    # (action, command line, exit code checked, rollback, condition)
    helper = [
        ("VtFirewallRule", FIREWALL_COMMAND, True, False, "NOT Installed"),
        ("VtLogRights", "logs", False, False, 'NOT REMOVE = "ALL"'),
        ("VtFirewallRuleRollback", "firewall-remove", False, True, "NOT Installed"),
        ("VtFirewallRuleRemoveRollback", FIREWALL_COMMAND, False, True, 'REMOVE = "ALL"'),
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
    check(seq("InstallInitialize") < seq("VtFirewallRuleRemoveRollback") < seq("VtFirewallRuleRemove")
          < seq("RemoveFiles")
          and seq("InstallInitialize") < seq("VtLogsRemove") < seq("RemoveFiles"),
          "the removals are not between InstallInitialize and RemoveFiles")
    # An older version goes entirely (its rule with it) before this one adds its own.
    check(0 < seq("RemoveExistingProducts") < seq("InstallInitialize"),
          "the older version is not removed before this one installs")

    # The choices: remembered machine-wide, found again by the next package, settled
    # before the costing decides what to install.
    searches = {r["Property"]: r["Signature_"] for r in table(package, "AppSearch")}
    locators = {r["Signature_"]: r for r in table(package, "RegLocator")}
    written = {r["Name"]: r for r in table(package, "Registry")
               if r["Root"] == "2" and r["Key"].rstrip("\\") == CHOICES_KEY}
    setters = {name: r for name, r in actions.items() if int(r["Type"]) & TYPE_MASK == SET_PROPERTY}
    always = {r["Component_"] for r in table(package, "FeatureComponents") if r["Feature_"] == "Bridge"}
    for choice, (remembered, default) in CHOICES.items():
        check(choice not in properties, f"{choice} has a value in the package, which hides whether it was given")
        check(choice not in searches, f"AppSearch sets {choice} itself and overwrites the command line")
        loc = locators.get(searches.get(remembered))
        check(loc is not None and loc["Root"] == "2" and loc["Key"] == CHOICES_KEY
              and loc["Name"] == choice and loc["Type"] == "2",
              f"{remembered} is not searched from HKLM\\{CHOICES_KEY} {choice}: {loc}")
        row = written.get(choice)
        check(row is not None and row["Value"] == f"[{choice}]" and row["Component_"] in always,
              f"{choice} is not remembered by every install: {row}")
        mine = {n: r for n, r in setters.items() if r["Source"] == choice}
        check(default is None or any(r["Target"] == default for r in mine.values()),
              f"{choice} does not default to {default}")
        check(any(r["Target"] == f"[{remembered}]" for r in mine.values()),
              f"{choice} is not taken from {remembered}")
        check(all(seq("AppSearch") < seq(n) < seq("CostInitialize") for n in mine),
              f"{choice} is not settled between AppSearch and the costing")
    check(properties.get("ALLUSERS") == "1", "not a per-machine package")
    check(properties.get("ProductVersion") == package_version,
          f"product version {properties.get('ProductVersion')}, not {package_version}")
    check(len(package_version.split(".")) == 3,
          f"product version {package_version}: Windows Installer compares three fields only")
    # Programs and Features shows the program's own icon.
    icons = {r["Name"] for r in table(package, "Icon")}
    check(properties.get("ARPPRODUCTICON") in icons, "ARPPRODUCTICON names no icon of the package")
    secure = properties.get("SecureCustomProperties", "").split(";")
    for choice in CHOICES:
        check(choice in secure, f"{choice} is not a secure property")

    # The bridge's own list, where the bridge reads it, only when one was given.
    machine = [r for r in table(package, "Registry")
               if r["Root"] == "2" and r["Key"] == MACHINE_KEY and r["Name"] == "AllowedViewers"]
    machine_component = {r["Component"]: r for r in table(package, "Component")}.get(
        machine[0]["Component_"] if machine else "", {})
    check(len(machine) == 1 and machine[0]["Value"] == "[ALLOWEDVIEWERS]"
          and machine_component.get("Condition") == "ALLOWEDVIEWERS"
          and machine_component.get("Component") in always,
          f"ALLOWEDVIEWERS is not written to HKLM\\{MACHINE_KEY} AllowedViewers when given: {machine}")

    runs = [r for r in table(package, "Registry")
            if r["Key"] == r"Software\Microsoft\Windows\CurrentVersion\Run"]
    check(len(runs) == 1 and runs[0]["Root"] == "2" and runs[0]["Name"] == "Vantrel-Bridge"
          and runs[0]["Value"] == '"[INSTALLDIR]VantrelBridge.exe"',
          f"the start-up entry is not HKLM Run Vantrel-Bridge: {runs}")
    components = {r["Component"]: r for r in table(package, "Component")}
    run_component = components.get(runs[0]["Component_"] if runs else "", {})
    # In the main feature, by its own condition: an upgrade carries feature states over.
    check(run_component.get("Condition") == 'AUTOSTART = "1"' and run_component.get("Component") in always,
          f"the start-up entry is not the main feature's, installed on AUTOSTART = \"1\": {run_component}")

    # The Event Log's source: the program is its message file, for the three types the
    # program reports; written by every install, whatever the features.
    source_key = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\Vantrel-Bridge"
    source = {r["Name"]: r for r in table(package, "Registry")
              if r["Root"] == "2" and r["Key"].rstrip("\\") == source_key}
    check({n: r["Value"] for n, r in source.items()}
          == {"EventMessageFile": "[#VantrelBridge.exe]", "TypesSupported": "#7"},
          f"the event source is not HKLM\\{source_key} with the program as its message file: {source}")
    check(all(r["Component_"] in always and not components.get(r["Component_"], {}).get("Condition")
              for r in source.values()), "the event source is not written by every install")

    upgrades = table(package, "Upgrade")
    check(any(r["VersionMax"] == package_version and int(r["Attributes"]) & 0x201 == 0x201
              for r in upgrades), "the same version is not replaced on a new install")
    check(any(r["VersionMin"] == package_version and int(r["Attributes"]) & 2 for r in upgrades),
          "a newer version is not detected")
    check(any("WIX_DOWNGRADE_DETECTED" in r["Condition"] for r in table(package, "LaunchCondition")),
          "an older version over a newer one is not refused")

    for name in ("VantrelBridge.exe", "VTBridge.chm", "vtsetup.exe", "FrenchCanada.dll", "vtprobe.exe"):
        check(name in files, f"{name} is not in the package")
    check(not any(n.lower() == "rapi.dll" for n in files), "the package carries a RAPI.DLL")
    # Programs and the library with their versions (what Windows Installer compares before
    # it replaces a file), the ones their version records hold; a hash only for the rest.
    hashed = {r["File_"] for r in table(package, "MsiFileHash")}
    languages = {"FrenchCanada.dll": "3084"}
    for path in binaries:
        name = os.path.basename(path)
        row = files.get(name, {})
        check(fixed_file_version(path) == version, f"{path}'s version record holds {fixed_file_version(path)}")
        check(row.get("Version") == version and row.get("Language") == languages.get(name, "1033"),
              f"{name} in the File table: version '{row.get('Version')}', language '{row.get('Language')}'")
        check(row.get("File") not in hashed, f"{name} has a version and a hash")
    check(not files.get("VTBridge.chm", {}).get("Version") and files.get("VTBridge.chm", {}).get("File") in hashed,
          "the help has no hash")
    dirs = {r["Directory"]: r for r in table(package, "Directory")}
    for name in files:
        comp = components.get(files[name]["Component_"], {})
        check(comp.get("Directory_") == "INSTALLDIR", f"{name} is not installed into INSTALLDIR")
    for key, folder in POLICY_FILES.items():
        row = policy_files.get(key)
        check(row is not None, f"the template {key} is not in the package")
        if row is None:
            continue
        d, names = components.get(row["Component_"], {}).get("Directory_"), []
        while d in dirs and d != "INSTALLDIR" and len(names) < 10:
            names.insert(0, dirs[d]["DefaultDir"].split("|")[-1].split(":")[-1])
            d = dirs[d]["Directory_Parent"]
        check(d == "INSTALLDIR" and "\\".join(names) == folder,
              f"the template {key} is not installed into INSTALLDIR\\{folder}: {names}")
        check(components.get(row["Component_"], {}).get("Component") in always,
              f"the template {key} is not in the main feature")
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

    major, minor, patch, build = version.split(".")
    named = f"version {major}.{minor}{patch}, build {build} (files {version}, package {package_version})"
    with open(readme, encoding="utf-8") as f:
        check(named in f.read(), f"the README does not say \"{named}\"")

    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print(f"{package}: the tables hold what they should")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
