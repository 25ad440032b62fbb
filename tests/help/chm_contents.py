#!/usr/bin/env python3
"""Lists the entries of a compiled HTML Help file (.chm), or checks the one built.

    chm_contents.py FILE.chm                list every entry (name, section, size)
    chm_contents.py --check FILE.chm HHC    check the help file built for the program:
                                            ITSF signature, the table of contents, and
                                            every page the contents names (HHC: source)

Standard library only: reads the ITSF header and the PMGL directory chunks, which are
stored uncompressed.
"""

import re
import struct
import sys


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


def main(argv):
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
