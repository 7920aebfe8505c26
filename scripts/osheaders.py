#!/usr/bin/env python3
"""Checks that only platform/ and core/vlsock.cpp include operating-system headers.

    scripts/osheaders.py [ROOT]     checks the tree (default: this checkout)
    scripts/osheaders.py --self-test

Every C++ file is read, build*/ folders and third-party code left out. An
angle-bracket include must be a C++ standard or Qt header (a name without
".h") or a header of one of the libraries below; anything else counts as an
operating-system header (<unistd.h>, <sys/socket.h>, <windows.h>, ...).
A quoted include must name a file of the tree (includes are rooted at the
repository) or a moc file. Prints each offending line; exit status 1 when
there is one.

The files that may include such headers:
  platform/          the one place that knows the operating system
  core/vlsock.cpp    the socket layer
  updater/           vlupdater links nothing of the program on purpose (it
                     replaces the program's files), so it calls the system itself
  tests/             tests drive the system directly to build what they check
                     (sockets that misbehave, child processes, file modes)
  bench/c/           the bare C loops benchmarks compare with: the system
                     calls themselves are the baseline
"""

import os
import re
import subprocess
import sys
import tempfile

# Libraries the project uses (README, dependencies): their headers are fine.
LIBRARY_PREFIXES = ("nlohmann/", "openssl/", "curl/", "gtest/", "gmock/", "benchmark/", "Qt")
LIBRARY_HEADERS = {"zip.h", "zlib.h"}

ALLOWED_FILES = ("core/vlsock.cpp",)
ALLOWED_DIRS = ("platform/", "updater/", "tests/", "bench/c/")
# Vendored code is not ours to change.
THIRD_PARTY_DIRS = ("third_party", "thirdparty", "3rdparty", "vendor", "external", "extern")

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c", ".h", ".hpp", ".hh", ".cpp.in", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def skipped_dir(name):
    return name.startswith("build") or name.startswith(".") or name in THIRD_PARTY_DIRS


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not skipped_dir(d))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")


def allowed_file(rel):
    return rel in ALLOWED_FILES or rel.startswith(ALLOWED_DIRS)


def library_header(name):
    if name.startswith(LIBRARY_PREFIXES) or name in LIBRARY_HEADERS:
        return True
    # <vector>, <QApplication>: no suffix and no folder.
    return "." not in name and "/" not in name


def violations(root):
    found = []
    for rel in sources(root):
        if allowed_file(rel):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.groups()
                if kind == "<":
                    bad = not library_header(name)
                else:
                    here = os.path.dirname(os.path.join(root, rel))
                    bad = not (name.endswith(".moc") or os.path.exists(os.path.join(root, name))
                               or os.path.exists(os.path.join(here, name)))
                if bad:
                    found.append(f"{rel}:{number}: {line.strip()}")
    return found


def check(root):
    found = violations(root)
    for v in found:
        print(v)
    if found:
        print(f"osheaders: {len(found)} include(s) of operating-system headers outside platform/ "
              "and core/vlsock.cpp: move the code behind platform/platform.h (or, for a new "
              "library, add its headers to scripts/osheaders.py)")
        return 1
    print("osheaders: no operating-system header outside platform/ and core/vlsock.cpp")
    return 0


def self_test():
    # (path, line, whether the check must flag it)
    cases = [
        ("core/peer.cpp", "#include <sys/socket.h>", True),
        ("ui/umain.cpp", "#include <windows.h>", True),
        ("relay/x.h", "#  include   <unistd.h>", True),
        ("common/y.cpp", "#include <time.h>", True),
        ("core/z.cpp", '#include "winsock2.h"', True),
        ("bench/b.cpp", "#include <spawn.h>", True),
        ("bench/c/bare.c", "#include <unistd.h>", False),
        ("core/vlsock.cpp", "#include <sys/socket.h>", False),
        ("core/vlsock2.cpp", "#include <sys/socket.h>", True),
        ("platform/platform_posix.cpp", "#include <unistd.h>", False),
        ("updater/vlupdater.cpp", "#include <windows.h>", False),
        ("tests/core/test_sock.cpp", "#include <winsock2.h>", False),
        ("build-win/gen.cpp", "#include <windows.h>", False),
        ("third_party/lib.c", "#include <unistd.h>", False),
        ("ui/uchat.cpp", "#include <QApplication>", False),
        ("core/wire.cpp", "#include <nlohmann/json.hpp>", False),
        ("relay/vlwan.cpp", "#include <curl/curl.h>", False),
        ("core/a.cpp", "#include <vector>", False),
        ("core/b.cpp", '#include "core/a.cpp"', False),
        ("ui/c.cpp", '#include "c.moc"', False),
        ("core/d.cpp", "// #include <unistd.h> is not an include", False),
    ]
    failures = 0
    for path, line, expect in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "core"), exist_ok=True)
            open(os.path.join(root, "core", "a.cpp"), "w").close()
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("// a file\n" + line + "\nint x;\n")
            found = violations(root)
            if bool(found) != expect or (expect and not found[0].startswith(path + ":2:")):
                print(f"self-test: {path}: {line!r}: expected {'a' if expect else 'no'} "
                      f"violation, got {found}")
                failures += 1
    # The command itself: exit status 1 and the line named.
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "core"))
        with open(os.path.join(root, "core", "peer.cpp"), "w") as f:
            f.write("#include <vector>\n#include <unistd.h>\n")
        r = subprocess.run([sys.executable, __file__, root], capture_output=True, text=True)
        if r.returncode != 1 or "core/peer.cpp:2: #include <unistd.h>" not in r.stdout:
            print(f"self-test: the command gave {r.returncode}: {r.stdout}")
            failures += 1
    print(f"osheaders self-test: {len(cases) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2:
        print(__doc__)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(__file__), "..")
    return check(os.path.abspath(root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
