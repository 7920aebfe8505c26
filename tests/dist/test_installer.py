#!/usr/bin/env python3
"""The Windows installer under Wine, silently, as an administrator would
script it: install an older release for the current user, start it, upgrade
it with this one (settings kept, same folder), uninstall (the settings kept,
nothing else left), install for all users into Program Files, uninstall with
/PURGE (the settings gone too), and an install into a folder that already
held other files, whose uninstall leaves those files alone.

Run inside vlwine --shell (one prefix and its wineserver in this test's
network namespace). Wine's netsh has no firewall: a recording stand-in takes
its place, so the rules' commands are checked, not a firewall. Wine has no
elevation prompt either (its user is an administrator)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"


def wine(*args, timeout=120, check=True, **kw):
    r = subprocess.run(["wine", *args], capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"wine {' '.join(args)}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def settle():
    """Until every program of the prefix has ended (an uninstaller runs on from
    a copy of itself after the first one returns)."""
    subprocess.run(["wineserver", "-w"], timeout=120)


def unix(winpath):
    r = subprocess.run(["winepath", "-u", winpath], capture_output=True, text=True, check=True)
    return r.stdout.strip()


def reg_value(root, name):
    r = wine("reg", "query", root + "\\" + KEY, "/v", name, check=False)
    for line in r.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[2].strip()
    return None


def reg_key_exists(root):
    return wine("reg", "query", root + "\\" + KEY, check=False).returncode == 0


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vlsetup.")
        parent = os.path.dirname(os.path.abspath(ARGS.package))
        setups = [n for n in os.listdir(parent) if n.endswith("-setup.exe")]
        assert len(setups) == 1, setups
        cls.setup = os.path.join(parent, setups[0])
        cls.version = setups[0].split("-")[3]
        # The older release: the same files under an older version number.
        cls.old_setup = os.path.join(cls.tmp, "old-setup.exe")
        subprocess.run(["makensis", "-V2", "-XSetCompressor /FINAL zlib", "-DVERSION=1.0.0",
                        "-DSTAGE=" + os.path.join(ARGS.package, "stage"), "-DOUTFILE=" + cls.old_setup,
                        "-DFILES=" + os.path.join(ARGS.package, "files.nsh"),
                        "-DICON=" + os.path.join(os.path.dirname(ARGS.nsi), "..", "..", "ui",
                                                 "resources", "velmora.ico"), ARGS.nsi],
                       check=True, timeout=300)
        # The recording netsh, and Wine told to take it over its own.
        sysdir = unix(r"C:\windows\system32")
        shutil.copy(ARGS.fakenetsh, os.path.join(sysdir, "netsh.exe"))
        cls.netsh_log = os.path.join(cls.tmp, "netsh.log")
        os.environ["VL_FAKE_NETSH_LOG"] = subprocess.run(
            ["winepath", "-w", cls.netsh_log], capture_output=True, text=True).stdout.strip()
        os.environ["WINEDLLOVERRIDES"] = os.environ.get("WINEDLLOVERRIDES", "") + ";netsh.exe=n"
        cls.local = unix(wine("cmd", "/c", "echo %LOCALAPPDATA%").stdout.strip())
        cls.appdata = unix(wine("cmd", "/c", "echo %APPDATA%").stdout.strip())
        cls.user_dir = os.path.join(cls.local, "Programs", "Velmora")
        cls.machine_dir = unix(r"C:\Program Files\Velmora")
        cls.settings = os.path.join(cls.local, "Velmora")
        cls.user_menu = os.path.join(cls.appdata, "Microsoft", "Windows", "Start Menu", "Programs",
                                     "Velmora.lnk")
        cls.desktop = unix(wine("cmd", "/c", "echo %USERPROFILE%").stdout.strip()) + "/Desktop"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def netsh_lines(self):
        try:
            with open(self.netsh_log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        open(self.netsh_log, "w").close()
        return lines

    def start_cli(self, folder):
        # A start on the default settings file, then a clean quit.
        exe = os.path.join(folder, "velmora-cli.exe")
        r = subprocess.run(["wine", exe], input="quit\n", capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.settings, "velmora.ini")))

    def assert_rules(self, lines, folder_win):
        adds = [l for l in lines if "add rule" in l]
        self.assertEqual(len(adds), 2, lines)
        self.assertIn('name="Velmora"', adds[0])
        self.assertIn('program="%s\\velmora.exe"' % folder_win, adds[0])
        self.assertIn('name="Velmora command line"', adds[1])
        self.assertIn('program="%s\\velmora-cli.exe"' % folder_win, adds[1])
        for a in adds:
            self.assertIn("dir=in action=allow", a)
            self.assertIn("profile=private,domain", a)
        # The old rules of those names go first.
        self.assertLess(lines.index(next(l for l in lines if "delete rule" in l)), lines.index(adds[0]))

    def test_1_current_user_install_upgrade_uninstall(self):
        self.netsh_lines()
        wine(self.old_setup, "/S", "/DESKTOP", "/FIREWALL")
        settle()
        self.assertTrue(os.path.isfile(os.path.join(self.user_dir, "velmora.exe")))
        self.assertTrue(os.path.isfile(os.path.join(self.user_dir, "imageformats", "qjpeg.dll")))
        self.assertTrue(os.path.isfile(os.path.join(self.user_dir, "licenses", "README.txt")))
        self.assertTrue(os.path.isfile(self.user_menu))
        self.assertTrue(os.path.isfile(os.path.join(self.desktop, "Velmora.lnk")))
        self.assertEqual(reg_value("HKCU", "DisplayVersion"), "1.0.0")
        self.assertFalse(reg_key_exists("HKLM"))
        folder_win = reg_value("HKCU", "InstallLocation")
        self.assertTrue(folder_win.lower().endswith(r"\programs\velmora"), folder_win)
        self.assert_rules(self.netsh_lines(), folder_win)

        self.start_cli(self.user_dir)
        with open(os.path.join(self.settings, "velmora.ini"), "a", newline="") as f:
            f.write("[Test]\r\nKept=1\r\n")
        os.makedirs(os.path.join(self.settings, "history"), exist_ok=True)
        with open(os.path.join(self.user_dir, "update.ini"), "w") as f:
            f.write("[Update]\r\nSkipVersion=9.9.9\r\n")
        # What an update left renamed aside.
        open(os.path.join(self.user_dir, "Qt6Core.dll.old"), "w").close()

        # The upgrade: no choice given, the installed copy's is kept.
        wine(self.setup, "/S")
        settle()
        self.assertEqual(reg_value("HKCU", "DisplayVersion"), self.version)
        self.assertEqual(reg_value("HKCU", "InstallLocation"), folder_win)
        for name in ("Publisher", "DisplayIcon", "UninstallString", "QuietUninstallString",
                     "EstimatedSize"):
            self.assertTrue(reg_value("HKCU", name), name)
        self.assertGreater(int(reg_value("HKCU", "EstimatedSize"), 16), 10000)
        with open(os.path.join(self.settings, "velmora.ini"), newline="") as f:
            self.assertIn("Kept=1", f.read())
        with open(os.path.join(self.user_dir, "update.ini")) as f:
            self.assertIn("SkipVersion", f.read())
        self.assertFalse(os.path.exists(os.path.join(self.user_dir, "Qt6Core.dll.old")))
        self.start_cli(self.user_dir)

        wine(os.path.join(self.user_dir, "uninstall.exe"), "/S")
        settle()
        self.assertFalse(os.path.exists(self.user_dir), os.listdir(self.user_dir)
                         if os.path.exists(self.user_dir) else "")
        self.assertFalse(os.path.exists(self.user_menu))
        self.assertFalse(os.path.exists(os.path.join(self.desktop, "Velmora.lnk")))
        self.assertFalse(reg_key_exists("HKCU"))
        removed = [l for l in self.netsh_lines() if "delete rule" in l]
        self.assertTrue(any('name="Velmora"' in l for l in removed), removed)
        self.assertTrue(any('name="Velmora command line"' in l for l in removed), removed)
        # What the user did not ask to remove.
        with open(os.path.join(self.settings, "velmora.ini"), newline="") as f:
            self.assertIn("Kept=1", f.read())

    def test_2_all_users_install_and_purge(self):
        os.makedirs(self.settings, exist_ok=True)
        open(os.path.join(self.settings, "velmora.ini"), "w").close()
        wine(self.setup, "/S", "/ALLUSERS")
        settle()
        self.assertTrue(os.path.isfile(os.path.join(self.machine_dir, "velmora.exe")))
        self.assertEqual(reg_value("HKLM", "DisplayVersion"), self.version)
        self.assertFalse(reg_key_exists("HKCU"))
        menu = unix(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Velmora.lnk")
        self.assertTrue(os.path.isfile(menu))
        self.assertFalse(os.path.exists(self.user_menu))
        # All users: the rules by default.
        self.assert_rules(self.netsh_lines(), reg_value("HKLM", "InstallLocation"))

        wine(os.path.join(self.machine_dir, "uninstall.exe"), "/S", "/PURGE")
        settle()
        self.assertFalse(os.path.exists(self.machine_dir))
        self.assertFalse(os.path.exists(menu))
        self.assertFalse(reg_key_exists("HKLM"))
        self.assertFalse(os.path.exists(self.settings))
        self.assertTrue(any("delete rule" in l for l in self.netsh_lines()))

    def test_3_folder_with_other_files(self):
        # Unquoted after /D=, so no blank in it here (Program Files has one).
        shared = os.path.join(self.tmp, "SharedTools")
        os.makedirs(shared)
        with open(os.path.join(shared, "notes.txt"), "w") as f:
            f.write("mine")
        target = subprocess.run(["winepath", "-w", shared], capture_output=True,
                                text=True).stdout.strip()
        wine(self.setup, "/S", "/NOFIREWALL", "/D=" + target)
        settle()
        self.assertTrue(os.path.isfile(os.path.join(shared, "velmora.exe")))
        self.assertEqual(self.netsh_lines(), [])
        wine(os.path.join(shared, "uninstall.exe"), "/S")
        settle()
        self.assertEqual(sorted(os.listdir(shared)), ["notes.txt"])
        self.assertFalse(reg_key_exists("HKCU"))


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--package", required=True)
    p.add_argument("--nsi", required=True)
    p.add_argument("--fakenetsh", required=True)
    ARGS, rest = p.parse_known_args()
    for a in ("package", "nsi", "fakenetsh"):
        setattr(ARGS, a, os.path.abspath(getattr(ARGS, a)))
    if not os.path.isdir(os.path.join(ARGS.package, "stage")):
        print("no package in", ARGS.package, "(built by scripts/windows.sh with Qt): skipped")
        sys.exit(77)
    if shutil.which("makensis") is None:
        print("makensis is missing (scripts/setup.sh nsis): skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
