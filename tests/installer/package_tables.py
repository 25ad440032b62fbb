#!/usr/bin/env python3
"""Reads the package's tables with msiinfo and checks what Wine's msiexec cannot show by
acting on it: the helper's check, firewall and log steps (from the Binary table, the
deferred ones as the system account, at the right moment, on the right condition, with
the data they read), the public properties and where they are remembered, the upgrade
rules, Programs and Features' values, the package's language, and what the package installs
(never a RAPI.DLL nor the helper, the French library only in the French package and there
in the bridge's own feature, and each program and library with the version its own version
record holds). Also that the README names the build's version.

    package_tables.py PACKAGE.msi VERSION PACKAGE_VERSION LANGUAGE README.md NAMES.h FILE...
(VERSION the files', PACKAGE_VERSION the product's, LANGUAGE the build's interface
language, NAMES.h src/diag/BridgeNames.h; the FILEs are the programs and the libraries as
the build made them)
"""
import re
import os
import struct
import subprocess
import sys
import tempfile

# Custom action type bits.
BINARY_DLL = 1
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
    # (msiinfo export writes a table's streams into a folder of that name: run it in a
    # folder of its own.)
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run(["msiinfo", "export", package, name], capture_output=True, text=True, cwd=folder)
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
           "ALLOWEDVIEWERS": ("VT_REMEMBERED_ALLOWEDVIEWERS", None),
           # The folder, for when the program's file (which finds it first) is missing.
           "INSTALLDIR": ("VT_REMEMBERED_INSTALLDIR", None)}
MACHINE_KEY = r"Software\Ostrevan\Vantrel-Bridge"
# The policy templates, by their File keys, and the folder each goes to below INSTALLDIR.
POLICY_FILES = {"VantrelBridge.admx": r"policy",
                "VantrelBridge.en_US.adml": r"policy\en-US",
                "VantrelBridge.fr_CA.adml": r"policy\fr-CA"}
SET_PROPERTY = 51
RULE_DATA = "[VIEWERS];[VtViewersFrom];[FIREWALLPROFILES];[VtProfilesFrom];{};[INSTALLDIR]"


def main():
    package, version, package_version, language, readme, names_h = sys.argv[1:7]
    binaries = sys.argv[7:]
    french = language == "3084"
    actions = {r["Action"]: r for r in table(package, "CustomAction")}
    sequence = {r["Action"]: r for r in table(package, "InstallExecuteSequence")}
    properties = {r["Property"]: r["Value"] for r in table(package, "Property")}
    all_files = table(package, "File")
    files = {r["FileName"].split("|")[-1]: r for r in all_files if r["File"] not in POLICY_FILES}
    policy_files = {r["File"]: r for r in all_files if r["File"] in POLICY_FILES}

    def seq(action):
        return int(sequence[action]["Sequence"]) if action in sequence else -1

    # The package's name and language: the two are never confused in a share.
    expected_name = "VantrelBridge-fr-CA.msi" if french else "VantrelBridge.msi"
    check(os.path.basename(package) == expected_name, f"the package is {os.path.basename(package)}, not {expected_name}")
    check(properties.get("ProductLanguage") == language, f"ProductLanguage {properties.get('ProductLanguage')}")
    summary = subprocess.run(["msiinfo", "suminfo", package], capture_output=True, text=True).stdout
    check(f"Template: Intel;{language}" in summary, f"the summary's language is not {language}")

    # The helper: a DLL of the Binary table, never a file of the program's folder.
    check("VtSetup" in {r["Name"] for r in table(package, "Binary")}, "no helper VtSetup in the Binary table")
    check("vtsetup.exe" not in files and "vtsetup.dll" not in files, "the helper is installed")
    # (action, DLL entry, exit code checked, rollback, condition, its CustomActionData by condition)
    setters = {}
    for n, r in actions.items():
        if int(r["Type"]) & TYPE_MASK == SET_PROPERTY:
            setters.setdefault(r["Source"], {})[sequence.get(n, {}).get("Condition")] = (n, r["Target"])
    helper = [
        ("VtFirewallRule", "VtFirewallRule", True, False, 'NOT REMOVE = "ALL"',
         {'NOT REMOVE = "ALL" AND NOT Installed': RULE_DATA.format("install"),
          'NOT REMOVE = "ALL" AND Installed': RULE_DATA.format("repair")}),
        ("VtLogRights", "VtLogRights", False, False, 'NOT REMOVE = "ALL"',
         {'NOT REMOVE = "ALL"': "[INSTALLDIR]"}),
        ("VtFirewallRuleRollback", "VtFirewallRuleRemove", False, True, "NOT Installed",
         {"NOT Installed": "[INSTALLDIR]"}),
        ("VtFirewallRuleRemoveRollback", "VtFirewallRule", False, True, 'REMOVE = "ALL"',
         {'REMOVE = "ALL"': RULE_DATA.format("install")}),
        ("VtLogRightsRollback", "VtLogsRemove", False, True,
         "NOT Installed AND NOT WIX_UPGRADE_DETECTED", {"NOT Installed AND NOT WIX_UPGRADE_DETECTED": "[INSTALLDIR]"}),
        ("VtFirewallRuleRemove", "VtFirewallRuleRemove", False, False, 'REMOVE = "ALL"',
         {'REMOVE = "ALL"': "[INSTALLDIR]"}),
        ("VtLogsRemove", "VtLogsRemove", False, False,
         'REMOVE = "ALL" AND NOT UPGRADINGPRODUCTCODE', {'REMOVE = "ALL" AND NOT UPGRADINGPRODUCTCODE': "[INSTALLDIR]"}),
    ]
    for name, entry, checked, rollback, condition, data in helper:
        row = actions.get(name)
        check(row is not None, f"no custom action {name}")
        if row is None:
            continue
        kind = int(row["Type"])
        check(kind & TYPE_MASK == BINARY_DLL and row["Source"] == "VtSetup" and row["Target"] == entry,
              f"{name} does not run VtSetup's {entry} (type {kind}, {row['Source']}, {row['Target']})")
        check(kind & IN_SCRIPT and kind & NO_IMPERSONATE,
              f"{name} does not run deferred as the system account (type {kind})")
        check(bool(kind & ROLLBACK) == rollback, f"{name}: rollback bit wrong (type {kind})")
        check(bool(kind & IGNORE_EXIT_CODE) != checked, f"{name}: exit code handling wrong (type {kind})")
        check(name in sequence and sequence[name]["Condition"] == condition,
              f"{name} runs on '{sequence.get(name, {}).get('Condition')}', not '{condition}'")
        given = {c: t for c, (n, t) in setters.get(name, {}).items()}
        check(given == data, f"{name}'s CustomActionData: {given}, not {data}")
        check(all(seq(n) < seq("InstallInitialize") for n, _ in setters.get(name, {}).values()),
              f"{name}'s CustomActionData is set too late")
    # The check of every property: immediate, once INSTALLDIR is settled, before anything
    # changes (InstallValidate, the older version's removal).
    check_row = actions.get("VtCheckProperties", {})
    check(check_row.get("Type") == "1" and check_row.get("Source") == "VtSetup"
          and check_row.get("Target") == "VtCheckProperties",
          f"VtCheckProperties is not an immediate call of VtSetup's VtCheckProperties: {check_row}")
    check(seq("CostFinalize") < seq("VtCheckProperties") < seq("InstallValidate")
          and sequence.get("VtCheckProperties", {}).get("Condition") == 'NOT REMOVE = "ALL"',
          "the properties are not checked between CostFinalize and InstallValidate on every install")

    # Additions once the files are in, each after its rollback; removals before the files
    # go; both inside the transaction.
    check(seq("InstallFiles") < seq("VtFirewallRuleRollback") < seq("VtFirewallRule")
          < seq("VtLogRightsRollback") < seq("VtLogRights") < seq("InstallFinalize"),
          "the install steps are out of order")
    check(seq("InstallInitialize") < seq("VtFirewallRuleRemoveRollback") < seq("VtFirewallRuleRemove")
          < seq("RemoveFiles")
          and seq("InstallInitialize") < seq("VtLogsRemove") < seq("RemoveFiles"),
          "the removals are not between InstallInitialize and RemoveFiles")
    # The older version goes inside the transaction, so that a failure rolls it back.
    check(seq("InstallInitialize") < seq("RemoveExistingProducts") < seq("ProcessComponents"),
          "the older version is not removed just after InstallInitialize")

    # Programs and Features: the maker's values, from the product's one place for names.
    with open(names_h, encoding="utf-8") as f:
        names = dict(re.findall(r'^constexpr const char\* (\w+) = "(.*)";$', f.read(), re.M))
    # The comment in the package's language, one wording wherever the package shows it.
    in_language = "_FR_CA" if french else ""
    comment = names.get("PRODUCT_COMMENT" + in_language)
    for prop, name in (("ARPHELPLINK", "MAKER_HELP_LINK"), ("ARPURLINFOABOUT", "MAKER_ABOUT_LINK"),
                       ("ARPCONTACT", "MAKER_CONTACT"), ("ARPCOMMENTS", "PRODUCT_COMMENT" + in_language)):
        check(name in names and properties.get(prop) == names[name],
              f"{prop} is '{properties.get(prop)}', not {name} of {names_h} ('{names.get(name)}')")
    check(comment is not None and f"Comments: {comment}" in summary.splitlines(),
          f"the summary's comments are not PRODUCT_COMMENT{in_language} ('{comment}'): {summary}")
    descriptions = {r["Description"] for r in table(package, "Shortcut")}
    check(descriptions == {comment}, f"the shortcut's description is {descriptions}, not '{comment}'")
    titles = {r["Feature"]: r["Title"] for r in table(package, "Feature")}
    check(titles.get("Extras") == names.get("PROBE_FEATURE_TITLE" + in_language),
          f"the optional feature's title is '{titles.get('Extras')}', not PROBE_FEATURE_TITLE{in_language}")
    check(properties.get("ARPNOMODIFY") == "1" and not table(package, "Dialog"),
          "ARPNOMODIFY is not set for a package without dialogs")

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
    for choice in list(CHOICES) + ["INSTALLDIR"]:
        check(choice in secure, f"{choice} is not a secure property")

    # The bridge's own list, where the bridge reads it, only when one was given.
    machine = [r for r in table(package, "Registry")
               if r["Root"] == "2" and r["Key"] == MACHINE_KEY and r["Name"] == "AllowedViewers"]
    machine_component = {r["Component"]: r for r in table(package, "Component")}.get(
        machine[0]["Component_"] if machine else "", {})
    check(len(machine) == 1 and machine[0]["Value"] == "[VtAllowedViewers]"
          and machine_component.get("Condition") == 'VtAllowedViewers AND VtAllowedViewers <> "*"'
          and machine_component.get("Component") in always,
          f"ALLOWEDVIEWERS, trimmed, is not written to HKLM\\{MACHINE_KEY} AllowedViewers when given: {machine}")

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

    for name in ("VantrelBridge.exe", "VTBridge.chm", "vtprobe.exe") + (("FrenchCanada.dll",) if french else ()):
        check(name in files, f"{name} is not in the package")
    check(french or "FrenchCanada.dll" not in files, "the English package holds FrenchCanada.dll, which its program never loads")
    check(not any(n.lower() == "rapi.dll" for n in files), "the package carries a RAPI.DLL")
    # Programs and the library with their versions (what Windows Installer compares before
    # it replaces a file), the ones their version records hold; a hash only for the rest.
    hashed = {r["File_"] for r in table(package, "MsiFileHash")}
    languages = {"FrenchCanada.dll": "3084"}
    for path in binaries:
        name = os.path.basename(path)
        if name not in files and (name == "vtsetup.dll" or (name == "FrenchCanada.dll" and not french)):
            check(fixed_file_version(path) == version, f"{path}'s version record holds {fixed_file_version(path)}")
            continue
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
    by_key = {components.get(r["Component_"], {}).get("KeyPath"): r for r in table(package, "FeatureComponents")}
    probe = by_key.get("vtprobe.exe")
    check(probe is not None and int(feature_rows[probe["Feature_"]]["Level"]) > 1, "vtprobe.exe is not an optional feature")
    optional = [k for k, r in by_key.items() if int(feature_rows[r["Feature_"]]["Level"]) > 1]
    check(optional == ["vtprobe.exe"], f"the optional feature holds {optional}, not vtprobe.exe alone")
    if french:
        library = by_key.get("FrenchCanada.dll")
        check(library is not None and library["Feature_"] == "Bridge",
              "FrenchCanada.dll is not in the bridge's own feature: the French program cannot start without it")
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
