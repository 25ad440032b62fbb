#!/usr/bin/env python3
"""Lists the entries of a compiled HTML Help file (.chm), or checks the one built.

    chm_contents.py FILE.chm                list every entry (name, section, size)
    chm_contents.py --check FILE.chm HHC    check the help file built for the program:
                                            ITSF signature, the table of contents, and
                                            every page the contents names (HHC: source)
    chm_contents.py --version SHOWN BUILD FILE.chm...
                                            check that the pages that say the version
                                            (index.htm, menu.htm) say the build's, SHOWN
                                            and BUILD, and that no page was left with a
                                            placeholder of the build
    chm_contents.py --language TAG LCID FILE.chm OTHER-TAG OTHER.chm
                                            check that FILE.chm is the help in language
                                            TAG (its pages say so, its system file has
                                            LCID), and that OTHER.chm holds the same
                                            pages translated into OTHER-TAG

The listing and --check use the standard library only: they read the ITSF header and
the PMGL directory chunks, which are stored uncompressed. The pages themselves are
compressed; --language unpacks them with extract_chmLib (Debian's libchm-bin).
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile


def encint(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, pos


def entries(data):
    if data[:4] != b"ITSF":
        raise ValueError("no ITSF signature")
    dir_offset, dir_length = struct.unpack_from("<QQ", data, 0x38 + 16)  # the second header section
    itsp = data[dir_offset:dir_offset + dir_length]
    if itsp[:4] != b"ITSP":
        raise ValueError("no ITSP directory header")
    header_length, = struct.unpack_from("<I", itsp, 0x08)
    chunk_size, = struct.unpack_from("<I", itsp, 0x10)
    chunks, = struct.unpack_from("<I", itsp, 0x2C)
    for n in range(chunks):
        chunk = itsp[header_length + n * chunk_size:header_length + (n + 1) * chunk_size]
        if chunk[:4] != b"PMGL":
            continue  # an index chunk (PMGI)
        free, = struct.unpack_from("<I", chunk, 0x04)
        pos, end = 0x14, chunk_size - free
        while pos < end:
            length, pos = encint(chunk, pos)
            name = chunk[pos:pos + length].decode("utf-8")
            pos += length
            section, pos = encint(chunk, pos)
            _, pos = encint(chunk, pos)
            size, pos = encint(chunk, pos)
            yield name, section, size


def check(chm, hhc):
    with open(chm, "rb") as f:
        data = f.read()
    names = {name.lower(): size for name, _, size in entries(data)}
    problems = []
    if "/vtbridge.hhc" not in names or names["/vtbridge.hhc"] == 0:
        problems.append("the table of contents /VTBridge.hhc is missing or empty")
    with open(hhc, encoding="latin-1") as f:
        pages = set(re.findall(r'name="Local" value="([^"#]+)', f.read(), re.I))
    if not pages:
        problems.append("the table of contents names no page")
    for page in sorted(pages):
        if names.get("/" + page.lower(), 0) == 0:
            problems.append("page %s of the contents is not in the help file" % page)
    for problem in problems:
        print("FAIL:", problem)
    print("%s: %d entries, %d pages in the contents" % (chm, len(names), len(pages)))
    return 1 if problems else 0


def unpack(chm, into):
    tool = shutil.which("extract_chmLib")
    if not tool:
        raise OSError("extract_chmLib is missing (Debian package libchm-bin): run scripts/setup")
    subprocess.run([tool, chm, into], check=True, stdout=subprocess.DEVNULL)


def system_lcid(folder):
    """The language id in the help file's #SYSTEM entry (record code 4)."""
    with open(os.path.join(folder, "#SYSTEM"), "rb") as f:
        data = f.read()
    pos = 4
    while pos + 4 <= len(data):
        code, length = struct.unpack_from("<HH", data, pos)
        if code == 4 and length >= 4:
            return struct.unpack_from("<I", data, pos + 4)[0]
        pos += 4 + length
    return None


def pages_of(folder):
    """{page: (lang, title)} for every page the unpacked help's contents name."""
    with open(os.path.join(folder, "VTBridge.hhc"), encoding="latin-1") as f:
        names = sorted(set(re.findall(r'name="Local" value="([^"#]+)', f.read(), re.I)))
    pages = {}
    for name in names:
        path = os.path.join(folder, name)
        text = open(path, encoding="latin-1").read() if os.path.exists(path) else ""
        lang = re.search(r'<html lang="([^"]*)"', text, re.I)
        title = re.search(r"<title>([^<]*)</title>", text, re.I)
        pages[name] = (lang.group(1) if lang else None, title.group(1).strip() if title else "")
    return pages


def check_language(tag, lcid, chm, other_tag, other_chm):
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        mine, other = os.path.join(tmp, "mine"), os.path.join(tmp, "other")
        unpack(chm, mine)
        unpack(other_chm, other)
        found = system_lcid(mine)
        if found != lcid:
            problems.append("%s is compiled for language %s, not %s" % (chm, found, lcid))
        pages, translated = pages_of(mine), pages_of(other)
    if len(pages) < 10:
        problems.append("the contents of %s name only %d pages" % (chm, len(pages)))
    for name, (lang, title) in sorted(pages.items()):
        if lang != tag:
            problems.append("page %s is in language %s, not %s" % (name, lang, tag))
        if not title:
            problems.append("page %s has no title" % name)
    if sorted(pages) != sorted(translated):
        problems.append("the %s and %s help have different pages: %s / %s"
                        % (tag, other_tag, sorted(pages), sorted(translated)))
    for name, (lang, title) in sorted(translated.items()):
        if lang != other_tag:
            problems.append("%s page %s is in language %s" % (other_tag, name, lang))
        if name in pages and pages[name][1] == title:
            problems.append("page %s has the same title in both languages: %s" % (name, title))
    for problem in problems:
        print("FAIL:", problem)
    print("%s: %d pages in %s, %d in %s" % (chm, len(pages), tag, len(translated), other_tag))
    return 1 if problems else 0


def check_version(shown, build, chms):
    wanted = {"index.htm": ["Version %s, build %s" % (shown, build)],
              "menu.htm": ["(%s)" % shown, "(%s)" % build]}
    problems = []
    for chm in chms:
        with tempfile.TemporaryDirectory() as tmp:
            unpack(chm, tmp)
            for name in sorted(os.listdir(tmp)):
                if not name.lower().endswith(".htm"):
                    continue
                text = open(os.path.join(tmp, name), encoding="latin-1").read()
                for left in sorted(set(re.findall(r"@VT_[A-Z_]+@", text))):
                    problems.append("%s: %s still says %s" % (chm, name, left))
                # "version 4.05", "Version 4.05", "version (4.05)"; not the files' 4.0.5.29.
                for version in re.findall(r"[Vv]ersion\s*\(?(\d+\.\d+)(?![\d.])", text):
                    if version != shown:
                        problems.append("%s: %s says version %s, the build is %s"
                                        % (chm, name, version, shown))
            for name, texts in sorted(wanted.items()):
                path = os.path.join(tmp, name)
                text = open(path, encoding="latin-1").read() if os.path.exists(path) else ""
                text = re.sub(r"\s+", " ", text)
                for wanted_text in texts:
                    if wanted_text not in text:
                        problems.append("%s: %s does not say %s" % (chm, name, wanted_text))
    for problem in problems:
        print("FAIL:", problem)
    print("%s: version %s, build %s" % (", ".join(chms), shown, build))
    return 1 if problems else 0


def main(argv):
    if len(argv) >= 5 and argv[1] == "--version":
        try:
            return check_version(argv[2], argv[3], argv[4:])
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            print("FAIL:", e)
            return 1
    if len(argv) == 7 and argv[1] == "--language":
        try:
            return check_language(argv[2], int(argv[3], 0), argv[4], argv[5], argv[6])
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            print("FAIL:", e)
            return 1
    if len(argv) == 4 and argv[1] == "--check":
        try:
            return check(argv[2], argv[3])
        except (OSError, ValueError) as e:
            print("FAIL:", e)
            return 1
    if len(argv) == 2:
        with open(argv[1], "rb") as f:
            for name, section, size in entries(f.read()):
                print("%-40s %d %8d" % (name, section, size))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
