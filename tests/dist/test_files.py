#!/usr/bin/env python3
"""The Windows package as it ships (build-win/package/stage, stripped and
signed): each program's application manifest read back from its resources,
the image format plugins the viewer needs, the licence texts, and, when the
build signed it, every signature checked and a tampered copy refused."""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ARGS = None

RT_MANIFEST = 24
ASM = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def pe_resources(data):
    """{(type, name): bytes} of a PE file's resource section (ids only)."""
    if data[:2] != b"MZ":
        raise ValueError("not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    nsec, = struct.unpack_from("<H", data, pe + 6)
    optsize, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, _ = struct.unpack_from("<II", data, dirs + 2 * 8)
    if rsrc_rva == 0:
        return {}
    sections = []
    for i in range(nsec):
        s = opt + optsize + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rawsize), rawptr))

    def off(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("address outside the sections")

    base = off(rsrc_rva)

    def entries(d):
        named, ids = struct.unpack_from("<HH", data, base + d + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + d + 16 + 8 * i)
            yield name, target

    out = {}
    for tname, t in entries(0):
        for nname, n in entries(t & 0x7FFFFFFF):
            for _, l in entries(n & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + l)
                o = off(rva)
                out[(tname, nname)] = data[o:o + size]
    return out


def stage(*parts):
    return os.path.join(ARGS.package, "stage", *parts)


def need_package(test):
    if not os.path.isdir(stage()):
        raise unittest.SkipTest("no package (scripts/windows.sh builds it when Qt is there)")


class Manifests(unittest.TestCase):
    def setUp(self):
        need_package(self)

    def test_each_program_carries_the_manifest(self):
        for exe in ("velmora.exe", "velmora-cli.exe", "vlupdater.exe"):
            with self.subTest(exe=exe):
                with open(stage(exe), "rb") as f:
                    res = pe_resources(f.read())
                self.assertIn((RT_MANIFEST, 1), res, "no manifest resource 1")
                root = ET.fromstring(res[(RT_MANIFEST, 1)])
                level = root.find(f"{ASM3}trustInfo/{ASM3}security/{ASM3}requestedPrivileges/"
                                  f"{ASM3}requestedExecutionLevel")
                self.assertEqual(level.get("level"), "asInvoker")
                oses = [e.get("Id") for e in root.iter(f"{COMPAT}supportedOS")]
                self.assertIn(WIN10, oses)
                ws = root.find(f"{ASM3}application/{ASM3}windowsSettings")
                self.assertEqual(ws.find(f"{WS2016}dpiAwareness").text, "PerMonitorV2")
                self.assertEqual(ws.find(f"{WS2005}dpiAware").text, "true/pm")
                self.assertEqual(ws.find(f"{WS2016}longPathAware").text, "true")
                deps = [a.get("name") for a in root.iter(f"{ASM}assemblyIdentity")]
                self.assertIn("Microsoft.Windows.Common-Controls", deps)
                # The icon and the version information stay beside it.
                self.assertIn((16, 1), res, "no version information")

    def test_reader_sees_a_missing_manifest(self):
        # The fake netsh of the installer test is built without one.
        with open(os.path.join(ARGS.build, "tests", "dist", "fakenetsh.exe"), "rb") as f:
            self.assertNotIn((RT_MANIFEST, 1), pe_resources(f.read()))


class Contents(unittest.TestCase):
    def setUp(self):
        need_package(self)

    def test_image_plugins_of_the_viewer(self):
        for plugin in ("qjpeg.dll", "qgif.dll", "qico.dll"):
            self.assertTrue(os.path.isfile(stage("imageformats", plugin)), plugin)

    def test_licence_texts(self):
        with open(stage("licenses", "README.txt"), encoding="utf-8") as f:
            readme = f.read()
        named = {w.strip("(),.;") for w in readme.split() if w.strip("(),.;").endswith(".txt")}
        for want in ("Velmora.txt", "Qt-LGPL-3.0.txt", "Qt-GPL-3.0.txt", "OpenSSL-Apache-2.0.txt",
                     "curl.txt", "libzip.txt", "zlib.txt", "MinGW-gcc-runtime.txt"):
            self.assertIn(want, named)
        for name in named:
            path = stage("licenses", name)
            self.assertTrue(os.path.isfile(path), name)
            self.assertGreater(os.path.getsize(path), 200, name)
        self.assertIn("source", readme)
        with open(stage("licenses", "Qt-LGPL-3.0.txt"), encoding="utf-8") as f:
            self.assertIn("GNU LESSER GENERAL PUBLIC LICENSE", f.read())


class Signatures(unittest.TestCase):
    def setUp(self):
        need_package(self)
        self.ca = os.path.join(ARGS.package, "test-cert", "test.pem")
        if not os.path.isfile(self.ca):
            raise unittest.SkipTest("the package was not test-signed (VL_SIGN_TEST=1)")

    def verify(self, *files):
        return subprocess.run(["bash", ARGS.winsign, "verify", self.ca, *files],
                              capture_output=True, text=True)

    def binaries(self):
        out = []
        for d, _, names in os.walk(stage()):
            out += [os.path.join(d, n) for n in names if n.endswith((".exe", ".dll"))]
        return sorted(out)

    def test_every_file_and_the_installer_verify(self):
        setup = [os.path.join(os.path.dirname(ARGS.package), n)
                 for n in os.listdir(os.path.dirname(ARGS.package)) if n.endswith("-setup.exe")]
        self.assertEqual(len(setup), 1)
        files = self.binaries()
        self.assertGreater(len(files), 10)
        r = self.verify(*files, *setup)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_changed_byte_or_another_root_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "velmora-cli.exe")
            shutil.copy(stage("velmora-cli.exe"), copy)
            with open(copy, "r+b") as f:
                f.seek(0x1000)  # inside the code, not the signature
                b = f.read(1)
                f.seek(0x1000)
                f.write(bytes([b[0] ^ 0x01]))
            self.assertNotEqual(self.verify(copy).returncode, 0)
            # Trusting another certificate: the real file does not verify either.
            other = os.path.join(tmp, "other")
            subprocess.run(["bash", ARGS.winsign, "testcert", other], check=True)
            r = subprocess.run(["bash", ARGS.winsign, "verify", os.path.join(other, "test.pem"),
                                stage("velmora-cli.exe")], capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--package", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--winsign", required=True)
    ARGS, rest = p.parse_known_args()
    if not os.path.isdir(stage()):
        print("no package in", ARGS.package, "(built by scripts/windows.sh with Qt): skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
