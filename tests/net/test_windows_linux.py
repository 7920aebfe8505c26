"""A Windows copy (velmora-cli.exe under Wine) and a Linux copy on two hosts:
they find each other, exchange messages, a broadcast and a file each way,
see each other's status change, and the Windows copy departs on quit.

Run under tests/support/vlns hosts 3 -- with
  --cli=velmora-cli.exe --linux-cli=velmora-cli --vlwine=tests/support/vlwine
Host 1 runs the Windows copy (its wineserver starts there), host 2 the Linux
copy; host 3 a second Linux copy, only for the Linux-to-Linux throughput the
Windows figures are printed next to (printed, not asserted: speed belongs to
benchmarks). VL_WIN_FILE_MIB sets the size of the timed file (default 32)."""

import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

import vlcli
from vlcli import Copy, is_change
from test_folders import tree
from test_transfers import COMPLETED, MiB, address, of, sha256, write_random


def arg(name):
    for a in sys.argv[1:]:
        if a.startswith(f"--{name}="):
            return os.path.abspath(a[len(name) + 3:])
    return ""


LINUX_CLI = arg("linux-cli")
VLWINE = arg("vlwine")
FILE_MIB = int(os.environ.get("VL_WIN_FILE_MIB", "32"))
# A fresh Wine prefix is copied and started before the first event.
WINE_START = 60.0


def ended(fid):
    return lambda e: of(fid)(e) and e["state"] >= COMPLETED


def unix_path(p):
    """A path a Windows copy reports (Z:\\tmp\\x) as this machine's (/tmp/x)."""
    if len(p) > 2 and p[1] == ":" and p[0] in "zZ":
        p = p[2:]
    return Path(p.replace("\\", "/"))


class WindowsWithLinux(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.copies = []

    def tearDown(self):
        for c in self.copies:
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    def start(self, name, host, windows):
        if windows:
            c = Copy(self.root, name, host=host, cli=[VLWINE, vlcli.cli_path()],
                     start_timeout=WINE_START)
        else:
            c = Copy(self.root, name, host=host, cli=[LINUX_CLI])
        c.host = host
        self.addCleanup(c.close)
        self.copies.append(c)
        return c

    def send_file(self, sender, receiver, size):
        """Sends a random file of size bytes; returns the seconds from accept
        to the receiver's completion, after checking the received digest."""
        src = write_random(sender.dir / "out" / f"{sender.name}-{size}.bin", size)
        ms, mr = sender.mark(), receiver.mark()
        sender.command(f"offer {receiver.id} {src}")
        ev = sender.wait_event(lambda e: e["event"] in ("error", "transfer"), since=ms)
        self.assertEqual(ev["event"], "transfer", ev)
        fid = ev["fid"]
        offer = receiver.wait_event(lambda e: e["event"] == "file-offer" and e["fid"] == fid, since=mr)
        self.assertEqual((offer["from"], offer["file"], offer["size"]), (sender.id, src.name, size))
        m = receiver.mark()
        t0 = time.monotonic()
        receiver.command(f"accept {fid}")
        got = receiver.wait_event(ended(fid), timeout=300, since=m)
        seconds = time.monotonic() - t0
        self.assertEqual((got["state"], got["done"]), (COMPLETED, size), got)
        self.assertEqual(sender.wait_event(ended(fid), timeout=30, since=ms)["state"], COMPLETED)
        path = unix_path(got["path"])
        self.assertEqual(path, receiver.downloads / src.name)
        self.assertEqual(sha256(path), sha256(src))
        return seconds

    def test_windows_and_linux_copies_talk(self):
        w = self.start("wincopy", 1, windows=True)
        lx = self.start("linuxcopy", 2, windows=False)

        # Discovery both ways, with the address each host really has; both
        # have keys, so the links between them are encrypted.
        for me, other in ((w, lx), (lx, w)):
            table = me.wait_peers(lambda t, o=other: o.id in t and t[o.id]["online"]
                                  and t[o.id]["encrypted"], timeout=30)
            p = table[other.id]
            self.assertEqual((p["name"], p["address"], p["tcp"]),
                             (other.name, address(other.host), other.tcp), p)

        # A message each way; the text keeps its line break and backslash.
        for a, b in ((w, lx), (lx, w)):
            m = b.mark()
            a.command(r"send %s from %s\nC:\\dir" % (b.id, a.name))
            got = b.wait_event(lambda e: e["event"] == "message", since=m)
            self.assertEqual((got["from"], got["name"], got["text"], got["bcast"]),
                             (a.id, a.name, f"from {a.name}\nC:\\dir", False))
        # Nothing was refused on the way (a key that did not match, a failed
        # handshake).
        for c in (w, lx):
            self.assertEqual([e for e in c.events if e["event"] == "log"], [])

        # A broadcast each way.
        for a, b in ((w, lx), (lx, w)):
            m = b.mark()
            a.command(f"broadcast to everyone from {a.name}")
            got = b.wait_event(lambda e: e["event"] == "message", since=m)
            self.assertEqual((got["from"], got["text"], got["bcast"]),
                             (a.id, f"to everyone from {a.name}", True))

        # A file each way: an awkward small size, then the timed one.
        self.send_file(w, lx, 65537)
        self.send_file(lx, w, 65537)
        size = FILE_MIB * MiB
        win_to_linux = self.send_file(w, lx, size)
        linux_to_win = self.send_file(lx, w, size)

        # A status change each way.
        for a, b, status in ((w, lx, 2), (lx, w, 1)):
            m = b.mark()
            a.command(f"status {status}")
            b.wait_event(is_change(a.id, online=True, status=status), since=m)

        # Quit departs at once (not the 35 s expiry).
        m = lx.mark()
        t0 = time.monotonic()
        self.assertEqual(w.quit(timeout=30), 0)
        lx.wait_event(is_change(w.id, online=False), timeout=10.0, since=m)
        self.assertLess(time.monotonic() - t0, 20.0)

        # The same file between two Linux copies, for comparison.
        other = self.start("linuxpeer", 3, windows=False)
        lx.wait_peers(lambda t: other.id in t and t[other.id]["online"], timeout=30)
        linux_to_linux = self.send_file(other, lx, size)

        def rate(s):
            return size / MiB / s

        print(f"\nthroughput ({FILE_MIB} MiB): windows->linux {rate(win_to_linux):.0f} MiB/s, "
              f"linux->windows {rate(linux_to_win):.0f} MiB/s, "
              f"linux->linux {rate(linux_to_linux):.0f} MiB/s; ratio windows/linux "
              f"{rate(win_to_linux) / rate(linux_to_linux):.2f} (sending), "
              f"{rate(linux_to_win) / rate(linux_to_linux):.2f} (receiving)", flush=True)


    def test_folders_each_way(self):
        """A folder packed on one system unpacks whole on the other: nested
        and empty folders, names outside ASCII."""
        w = self.start("wincopy", 1, windows=True)
        lx = self.start("linuxcopy", 2, windows=False)
        for me, other in ((w, lx), (lx, w)):
            me.wait_peers(lambda t, o=other: o.id in t and t[o.id]["online"], timeout=30)
        for a, b in ((w, lx), (lx, w)):
            with self.subTest(sender=a.name):
                src = a.dir / "Mappe Ärger 日本"
                (src / "a" / "b").mkdir(parents=True)
                (src / "leer").mkdir()
                (src / "a" / "b" / "tief ñ.bin").write_bytes(os.urandom(70000))
                (src / "top.txt").write_text("top", encoding="utf-8")
                ms, mr = a.mark(), b.mark()
                a.command(f"offer {b.id} {src}")
                packed = a.wait_event(lambda e: e["event"] in ("folder-packed", "error"), since=ms)
                self.assertEqual(packed["event"], "folder-packed", packed)
                offer = b.wait_event(lambda e: e["event"] == "file-offer", since=mr)
                self.assertEqual(offer["file"], src.name + ".zip")
                b.command(f"accept {offer['fid']}")
                got = b.wait_event(ended(offer["fid"]), timeout=60, since=mr)
                self.assertEqual((got["state"], got["sent_folder"]), (COMPLETED, True), got)
                self.assertEqual(a.wait_event(ended(offer["fid"]), since=ms)["state"], COMPLETED)
                self.assertFalse(unix_path(packed["zip"]).exists())
                m = b.mark()
                b.command(f"extract {got['path']}")
                ev = b.wait_event(lambda e: e["event"] in ("extracted", "error"), since=m)
                self.assertEqual(ev["event"], "extracted", ev)
                self.assertEqual(unix_path(ev["path"]), b.downloads / src.name)
                self.assertEqual(tree(unix_path(ev["path"])), tree(src))


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=3)
    if not (LINUX_CLI and os.access(LINUX_CLI, os.X_OK) and VLWINE):
        sys.stderr.write("needs --linux-cli=PATH (velmora-cli for Linux) and --vlwine=PATH\n")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if not a.startswith("--")])
