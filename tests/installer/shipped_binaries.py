#!/usr/bin/env python3
"""Checks the programs and the libraries inside the package as they are shipped: each is
the very file the build made (the one the tests run), carries no debug information, and
names through its debug link the .debug file that the build kept beside it in .debug/,
whose checksum it holds; the programs' .debug files hold the debug information a crash
report is read with.

    shipped_binaries.py PACKAGE.msi OBJDUMP OBJCOPY FILE...
(the FILEs: the programs and the library as the build made them)
"""
import os
import subprocess
import sys
import tempfile
import zlib

# File name, and whether it holds code (the language library is resources only, so its
# .debug file has nothing to hold but is made all the same). The French library only in
# the French package (the English program never loads it); the helper, vtsetup.dll, in the
# Binary table as VtSetup, never among the installed files.
SHIPPED = [("VantrelBridge.exe", True),
           ("vtsetup.dll", True),
           ("vtprobe.exe", True),
           ("FrenchCanada.dll", False)]
BINARY_STREAMS = {"vtsetup.dll": "Binary.VtSetup"}


def package_language(package):
    out = subprocess.run(["msiinfo", "export", package, "Property"], capture_output=True, text=True).stdout
    for line in out.replace("\r\n", "\n").split("\n"):
        if line.startswith("ProductLanguage\t"):
            return line.split("\t")[1]
    return ""


def extract(package, scratch):
    """What the package holds, by file name: its files and the helper from the Binary table."""
    extracted = os.path.join(scratch, "package")
    subprocess.run(["msiextract", "-C", extracted, package], check=True, stdout=subprocess.DEVNULL)
    packaged = {}
    for folder, _, names in os.walk(extracted):
        for name in names:
            packaged[name] = os.path.join(folder, name)
    for name, stream in BINARY_STREAMS.items():
        path = os.path.join(scratch, name)
        with open(path, "wb") as out:
            if subprocess.run(["msiinfo", "extract", package, stream], stdout=out).returncode == 0:
                packaged[name] = path
    return packaged

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def sections(objdump, path):
    out = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    return [fields[1] for fields in (line.split() for line in out.splitlines())
            if len(fields) == 7 and fields[0].isdigit()]


def debug_link(objcopy, path, scratch):
    """The (file name, CRC-32) a debug link names, or None."""
    dump = os.path.join(scratch, os.path.basename(path) + ".link")
    run = subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + dump, path,
                          os.path.join(scratch, "copy")], capture_output=True)
    if run.returncode != 0 or not os.path.exists(dump):
        return None
    data = open(dump, "rb").read()
    end = data.find(b"\0")
    at = (end + 4) & ~3  # the checksum follows the name, aligned to 4
    if end <= 0 or len(data) < at + 4:
        return None
    return data[:end].decode(), int.from_bytes(data[at:at + 4], "little")


def main():
    package, objdump, objcopy = sys.argv[1:4]
    built = {os.path.basename(p): p for p in sys.argv[4:]}
    french = package_language(package) == "3084"
    shipped = [(n, c) for n, c in SHIPPED if french or n != "FrenchCanada.dll"]
    with tempfile.TemporaryDirectory() as scratch:
        packaged = extract(package, scratch)
        check(french or "FrenchCanada.dll" not in packaged,
              "FrenchCanada.dll is in the English package, whose program never loads it")
        for name, has_code in shipped:
            if name not in packaged or name not in built:
                check(False, f"{name}: not in the package or not given by the build")
                continue
            shipped = packaged[name]
            check(open(shipped, "rb").read() == open(built[name], "rb").read(),
                  f"{name}: the package's copy is not the file the build made")
            kept = [s for s in sections(objdump, shipped) if s.startswith(".debug") or s == ".stab"]
            check(not kept, f"{name}: the package's copy still carries {' '.join(kept)}")
            debug_file = os.path.join(os.path.dirname(built[name]), ".debug", name + ".debug")
            link = debug_link(objcopy, shipped, scratch)
            if not os.path.exists(debug_file) or link is None:
                check(False, f"{name}: no debug link, or no {debug_file}")
                continue
            crc = zlib.crc32(open(debug_file, "rb").read())
            check(link == (name + ".debug", crc),
                  f"{name}: its debug link names {link[0]} with checksum {link[1]:08x}; "
                  f"{debug_file} has {crc:08x}")
            if has_code:
                check(".debug_info" in sections(objdump, debug_file),
                      f"{debug_file}: no debug information in it")
    for f in failures:
        print("FAILED:", f)
    print("shipped binaries:", "FAILED" if failures else "passed",
          f"({len(shipped)} files)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
