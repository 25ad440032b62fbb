#!/usr/bin/env python3
"""The policy templates against themselves and against the program.

  check_templates.py POLICY_DIR SOURCE_DIR

- every file is well-formed XML (xmllint);
- every $(string.X) and $(presentation.X) of the ADMX resolves in every language's ADML,
  every presentation's refId names an element of the policy that uses it, and the
  languages hold the same strings and presentations, none of them unused;
- every policy writes under the key the program reads, and the values the templates write
  are the values the program reads, with the same kind (a text element for a value read
  as REG_SZ, 0/1 numbers for one read as REG_DWORD 0 or 1, a decimal element with the
  program's own bounds for a number), both ways.
Prints each problem and exits 1 when there is one."""
import glob
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
LANGUAGES = ["en-US", "fr-CA"]


def refs(text, kind):
    return set(re.findall(r"\$\(" + kind + r"\.([A-Za-z0-9_]+)\)", text))


def code_values(source_dir):
    """The program's policy values: name -> "text", "switch" or "number LOW-HIGH", and
    its policy key. A value of the one order (diag/SettingOrder.cpp's rules) is read by
    policy when its places hold FROM_POLICY, with the rule's bounds."""
    header = open(os.path.join(source_dir, "src/diag/Policy.h"), encoding="utf-8").read()
    constants = dict(re.findall(r'constexpr const char\* (POLICY_[A-Z_]+) = "([^"]*)";', header))
    key = constants.pop("POLICY_KEY").replace("\\\\", "\\")
    code = ""
    for path in glob.glob(os.path.join(source_dir, "src/**/*.cpp"), recursive=True):
        code += open(path, encoding="utf-8").read()
    rules = {}
    for constant, places, low, high in re.findall(
            r"const SettingRule SETTING_[A-Z_]+ = \{(POLICY_[A-Z_]+),\s*([^,]+),\s*(\d+),\s*(\d+),", code):
        if "FROM_POLICY" in places:
            rules[constant] = "switch" if (low, high) == ("0", "1") else f"number {low}-{high}"
    values = {}
    for constant, name in constants.items():
        if constant in rules:
            values[name] = rules[constant]
        elif re.search(r"ReadPolicyText\(\s*" + constant + r"\b", code):
            values[name] = "text"
        elif re.search(r"ReadPolicySwitch\(\s*" + constant + r"\b", code):
            values[name] = "switch"
        else:
            values[name] = "never read"
    return key, values


def main():
    policy_dir, source_dir = sys.argv[1], sys.argv[2]
    problems = []
    admx_path = os.path.join(policy_dir, "VantrelBridge.admx")
    adml_paths = {lang: os.path.join(policy_dir, lang, "VantrelBridge.adml") for lang in LANGUAGES}
    for path in [admx_path] + list(adml_paths.values()):
        if not os.path.exists(path):
            problems.append(f"{path}: missing")
            continue
        run = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        if run.returncode != 0:
            problems.append(f"{path}: not well-formed XML: {run.stderr.strip()}")
    if problems:
        print("\n".join(problems))
        return 1

    admx_text = open(admx_path, encoding="utf-8").read()
    admx = ET.parse(admx_path).getroot()
    strings_used = refs(admx_text, "string")
    presentations_used = refs(admx_text, "presentation")

    # Which element ids each presentation may refer to.
    element_ids = {}
    for policy in admx.iterfind(".//p:policy", NS):
        used = refs(policy.get("presentation", ""), "presentation")
        ids = {e.get("id") for e in policy.iterfind("p:elements/*", NS)}
        for name in used:
            element_ids.setdefault(name, set()).update(ids)

    seen = {}
    for lang, path in adml_paths.items():
        adml = ET.parse(path).getroot()
        strings = [s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", NS)]
        presentations = {p.get("id"): p for p in adml.iterfind(".//p:presentationTable/p:presentation", NS)}
        for name in sorted({s for s in strings if strings.count(s) > 1}):
            problems.append(f"{lang}: string {name} is there twice")
        for name in sorted(strings_used - set(strings)):
            problems.append(f"{lang}: string {name} is used by the ADMX but missing")
        for name in sorted(set(strings) - strings_used):
            problems.append(f"{lang}: string {name} is never used")
        for name in sorted(presentations_used - set(presentations)):
            problems.append(f"{lang}: presentation {name} is used by the ADMX but missing")
        for name in sorted(set(presentations) - presentations_used):
            problems.append(f"{lang}: presentation {name} is never used")
        for name, presentation in presentations.items():
            for part in presentation:
                ref = part.get("refId")
                if ref is not None and ref not in element_ids.get(name, set()):
                    problems.append(f"{lang}: presentation {name} refers to {ref}, no element of its policy")
        for s in adml.iterfind(".//p:stringTable/p:string", NS):
            if not (s.text or "").strip():
                problems.append(f"{lang}: string {s.get('id')} is empty")
        seen[lang] = (set(strings), set(presentations))
    if len({frozenset(a) for a, _ in seen.values()}) > 1 or len({frozenset(b) for _, b in seen.values()}) > 1:
        problems.append("the languages do not hold the same strings and presentations")

    key, read = code_values(source_dir)
    written = {}
    for policy in admx.iterfind(".//p:policy", NS):
        name = policy.get("name")
        if policy.get("key") != key:
            problems.append(f"policy {name} writes under {policy.get('key')}, the program reads {key}")
        if policy.get("valueName"):
            numbers = [d.get("value") for d in policy.iterfind("p:enabledValue/p:decimal", NS)] + \
                      [d.get("value") for d in policy.iterfind("p:disabledValue/p:decimal", NS)]
            kind = "switch" if sorted(numbers) == ["0", "1"] else "another kind"
            written[policy.get("valueName")] = kind
        for element in policy.iterfind("p:elements/*", NS):
            if element.get("key") not in (None, key):
                problems.append(f"policy {name}: element {element.get('id')} writes under {element.get('key')}")
            tag = element.tag.split("}")[1]
            if tag == "decimal":
                # The editor's own bounds (0 and 9999 when not given) must be the program's.
                low, high = element.get("minValue", "0"), element.get("maxValue", "9999")
                written[element.get("valueName")] = f"number {low}-{high}"
            else:
                written[element.get("valueName")] = "text" if tag == "text" else tag
    for value in sorted(set(written) | set(read)):
        w, r = written.get(value), read.get(value)
        if w is None:
            problems.append(f"value {value}: the program reads it, no template writes it")
        elif r is None:
            problems.append(f"value {value}: a template writes it, the program never reads it")
        elif w != r:
            problems.append(f"value {value}: the templates write it as {w}, the program reads it as {r}")

    if problems:
        print("\n".join(problems))
        return 1
    print(f"templates: {len(written)} values, {len(LANGUAGES)} languages, all resolved")
    return 0


if __name__ == "__main__":
    sys.exit(main())
