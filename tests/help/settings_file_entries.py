#!/usr/bin/env python3
"""The help's table of the settings file's entries (files.htm, both languages) names every
entry of [Settings] that the program reads: an administrator who looks there for what the
file can hold finds each one, and an entry the program does not read is not offered.

Usage: settings_file_entries.py SRC_DIR HELP_DIR
"""
import os
import re
import sys


def read(path):
    with open(path, 'rb') as f:
        return f.read().decode('latin-1')


def entries_read(src):
    """The [Settings] entries the sources read: ReadIniInt/ReadIniText of a literal or a
    named constant, and every setting rule that has the settings file among its places."""
    texts = {}
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith(('.cpp', '.h')):
                texts[os.path.join(root, name)] = read(os.path.join(root, name))
    constants = {}
    for text in texts.values():
        for m in re.finditer(r'(\w+)\s*=\s*"([A-Za-z]+)"\s*;', text):
            constants[m.group(1)] = m.group(2)
    found = set()
    for text in texts.values():
        for m in re.finditer(r'ReadIni(?:Int|Text)\(\s*(?:"Settings"|SETTINGS_SECTION)\s*,\s*("?)(\w+)"?', text):
            if m.group(1):
                found.add(m.group(2))
            elif m.group(2) in constants:
                found.add(constants[m.group(2)])
        for m in re.finditer(r'const SettingRule \w+ = \{(\w+),([^,]*),', text):
            if 'FROM_INI' in m.group(2) and m.group(1) in constants:
                found.add(constants[m.group(1)])
    return found


def entries_listed(page):
    """The entries in the first table after the settings file's heading."""
    text = read(page)
    heading = re.search(r'<h2>(The settings file|Le fichier de param\xe8tres)</h2>', text)
    if not heading:
        return None
    table = re.search(r'<table.*?</table>', text[heading.end():], re.S)
    if not table:
        return None
    return set(re.findall(r'<tr><td><code>(\w+)</code>', table.group(0)))


def main():
    src, help_dir = sys.argv[1], sys.argv[2]
    wanted = entries_read(src)
    failed = False
    for page in (os.path.join(help_dir, 'files.htm'), os.path.join(help_dir, 'fr-CA', 'files.htm')):
        listed = entries_listed(page)
        if listed is None:
            print('%s: no table of the settings file' % page)
            failed = True
            continue
        for name in sorted(wanted - listed):
            print('%s: the program reads [Settings] %s, the table does not list it' % (page, name))
            failed = True
        for name in sorted(listed - wanted):
            print('%s: the table lists %s, which the program does not read' % (page, name))
            failed = True
    print('entries read: %s' % ', '.join(sorted(wanted)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
