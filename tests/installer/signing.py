#!/usr/bin/env python3
"""Signs the build's programs, library and package the way a build with a certificate does
(installer/sign.sh on each program and library, then build-msi.sh, which signs the package
after its last table change), with a throwaway certificate authority and code-signing
certificate made here, and checks every signature against that authority with
`osslsigncode verify -CAfile`: each program and library, each of them as the package holds
it, and the package. Without a certificate nothing is signed: the build's own files, as
the tests run them, carry no signature.

    signing.py BUILD_MSI SIGN PACKAGE_VERSION FILE_VERSION WXS FILE...
(the FILEs: what the package is made of, as the build made it)
"""
import os
import shutil
import subprocess
import sys
import tempfile

# What the build signs; the help and the icon carry no signature.
SIGNED = ["VantrelBridge.exe", "FrenchCanada.dll", "vtsetup.dll", "vtprobe.exe"]
# A password no shell would pass through unquoted.
PASSWORD = "throw away; $HOME 'pass' \"word\""

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(*args, env=None, cwd=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env, cwd=cwd)


def make_certificate(folder):
    """A certificate authority (ca.pem) and a code-signing certificate it issued, with its
    chain and key in signer.p12 under PASSWORD."""
    signer_ext = os.path.join(folder, "signer.ext")
    with open(signer_ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\nauthorityKeyIdentifier=keyid\n")
    p = lambda name: os.path.join(folder, name)
    steps = [
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"),
         "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Throwaway Test Authority",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("signer.key"),
         "-out", p("signer.csr"), "-subj", "/CN=Ostrevan Test Signer"],
        ["openssl", "x509", "-req", "-in", p("signer.csr"), "-CA", p("ca.pem"),
         "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("signer.pem"), "-days", "2",
         "-extfile", signer_ext],
        ["openssl", "pkcs12", "-export", "-inkey", p("signer.key"), "-in", p("signer.pem"),
         "-certfile", p("ca.pem"), "-out", p("signer.p12"), "-passout", "env:VT_SIGN_PASSWORD"],
    ]
    env = dict(os.environ, VT_SIGN_PASSWORD=PASSWORD)
    for step in steps:
        made = run(*step, env=env)
        if made.returncode != 0:
            sys.exit(f"making the throwaway certificate failed: {' '.join(step)}\n{made.stderr}")
    return p("ca.pem"), p("signer.p12")


def verified(ca, path):
    return run("osslsigncode", "verify", "-CAfile", ca, "-in", path).returncode == 0


def main():
    build_msi, sign, package_version, file_version, wxs = sys.argv[1:6]
    wxs = os.path.abspath(wxs)  # build-msi.sh runs wixl in a folder of its own
    files = sys.argv[6:]
    by_name = {os.path.basename(f): f for f in files if "=" not in f}
    # What this build's package holds: the French library only in the French one.
    signed = [n for n in SIGNED if n in by_name]
    with tempfile.TemporaryDirectory() as scratch:
        ca, p12 = make_certificate(scratch)

        # The default build: no certificate, nothing signed, sign.sh changes nothing.
        unsigned = os.path.join(scratch, "unsigned.exe")
        shutil.copy(by_name["VantrelBridge.exe"], unsigned)
        plain = dict(os.environ)
        plain.pop("VT_SIGN_PKCS12", None)
        check(run("bash", sign, unsigned, env=plain).returncode == 0,
              "sign.sh without a certificate failed")
        check(open(unsigned, "rb").read() == open(by_name["VantrelBridge.exe"], "rb").read(),
              "sign.sh without a certificate changed the program")
        for name in signed:
            check(not verified(ca, by_name[name]), f"{name}: the unsigned build's copy is signed")

        # A build with a certificate: its programs and library, then its package.
        env = dict(os.environ, VT_SIGN_PKCS12=p12, VT_SIGN_PASSWORD=PASSWORD)
        staged = os.path.join(scratch, "build")
        os.mkdir(staged)
        parts = []
        for f in files:
            # A file for a folder below the program's (FOLDER=FILE) is none that is signed.
            parts.append(f if "=" in f else shutil.copy(f, staged))
        signing = run("bash", sign, *[os.path.join(staged, n) for n in signed], env=env)
        check(signing.returncode == 0, f"sign.sh failed: {signing.stderr}")
        package = os.path.join(scratch, "VantrelBridge.msi")
        packaging = run("bash", build_msi, package, package_version, file_version, wxs, *parts,
                        env=env)
        check(packaging.returncode == 0, f"build-msi.sh failed: {packaging.stderr}")
        extracted = os.path.join(scratch, "package")
        run("msiextract", "-C", extracted, package)
        packaged = {n: os.path.join(d, n) for d, _, names in os.walk(extracted) for n in names}
        # The helper is in the Binary table, not among the installed files.
        helper = os.path.join(scratch, "vtsetup-in-package.dll")
        with open(helper, "wb") as out:
            subprocess.run(["msiinfo", "extract", package, "Binary.VtSetup"], stdout=out)
        packaged["vtsetup.dll"] = helper

        table = [(name, os.path.join(staged, name)) for name in signed]
        table += [(f"{name} in the package", packaged.get(name, "")) for name in signed]
        table += [("VantrelBridge.msi", package)]
        for what, path in table:
            check(os.path.exists(path) and verified(ca, path),
                  f"{what}: its signature does not verify against the throwaway authority")
    for f in failures:
        print("FAILED:", f)
    print("signing:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
