"""Folders between two copies on two hosts: the sender packs the folder into
one ZIP and offers that, the receiver sees it is a sent folder and unpacks
it; an ordinary ZIP is never taken for one. Run under tests/support/vlns
hosts 2."""

import os
import tempfile
import unittest
import zipfile
from pathlib import Path

import vlcli
from vlcli import Copy

COMPLETED = 2


def tree(root):
    """Every file (with its bytes) and folder below root; links as such."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = Path(d) / n
            rel = p.relative_to(root).as_posix()
            if p.is_symlink():
                out[rel] = "link"
            elif p.is_dir():
                out[rel + "/"] = None
            else:
                out[rel] = p.read_bytes()
    return out


class Folders(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.a = self.start("alice", 1)
        self.b = self.start("bob", 2)
        for me, other in ((self.a, self.b), (self.b, self.a)):
            me.wait_peers(lambda t, i=other.id: i in t and t[i]["online"])

    def start(self, name, host):
        c = Copy(self.root, name, udp=50000, tcp=50001, host=host)
        self.addCleanup(c.close)
        return c

    def send(self, path):
        """Offers path from alice to bob, bob accepts; returns both sides'
        last transfer events and what alice printed first."""
        ma, mb = self.a.mark(), self.b.mark()
        self.a.command(f"offer {self.b.id} {path}")
        first = self.a.wait_event(lambda e: e["event"] in ("folder-packed", "transfer", "error"), since=ma)
        offer = self.b.wait_event(lambda e: e["event"] == "file-offer", since=mb)
        self.b.command(f"accept {offer['fid']}")
        done = lambda e: e["event"] == "transfer" and e["fid"] == offer["fid"] and e["state"] >= COMPLETED
        got = self.b.wait_event(done, since=mb, timeout=60)
        sent = self.a.wait_event(done, since=ma, timeout=60)
        return first, offer, got, sent

    def extract(self, zip_path):
        m = self.b.mark()
        self.b.command(f"extract {zip_path}")
        return self.b.wait_event(lambda e: e["event"] in ("extracted", "error"), since=m)

    def test_folder_round_trip(self):
        src = self.a.dir / "Ordner Über"
        (src / "a" / "b" / "c").mkdir(parents=True)
        (src / "leer").mkdir()
        (src / "a" / "b" / "c" / "tief.bin").write_bytes(os.urandom(300_000))
        (src / "日本語 ñ.txt").write_text("ünïcödé", encoding="utf-8")
        (src / "a" / "empty").write_bytes(b"")
        (self.a.dir / "secret").write_text("not to be sent")
        (src / "a" / "link").symlink_to(self.a.dir / "secret")
        (src / "up").symlink_to(self.a.dir, target_is_directory=True)
        expected = {k: v for k, v in tree(src).items() if v != "link"}

        packed, offer, got, sent = self.send(src)
        self.assertEqual(packed["event"], "folder-packed", packed)
        self.assertEqual((packed["files"], packed["folders"], packed["links_skipped"]), (3, 4, 2), packed)
        self.assertEqual(sorted(packed["skipped"]), ["a/link", "up"])
        self.assertEqual(offer["file"], "Ordner Über.zip")
        self.assertEqual((got["state"], sent["state"]), (COMPLETED, COMPLETED), (got, sent))
        self.assertTrue(got["sent_folder"], got)
        # The packed file is gone once the transfer has ended.
        zip_path = Path(packed["zip"])
        self.assertFalse(zip_path.exists())
        self.assertFalse(zip_path.parent.exists())

        # Every member stored, '/'-separated.
        with zipfile.ZipFile(got["path"]) as z:
            self.assertTrue(all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist()))
            self.assertIn("a/b/c/tief.bin", z.namelist())

        ev = self.extract(got["path"])
        self.assertEqual(ev["event"], "extracted", ev)
        self.assertEqual(Path(ev["path"]), self.b.downloads / "Ordner Über")
        self.assertEqual(tree(ev["path"]), expected)
        # Never over what is there.
        again = self.extract(got["path"])
        self.assertEqual(Path(again["path"]), self.b.downloads / "Ordner Über (1)")

    def test_ordinary_zip_is_not_a_folder(self):
        plain = self.a.dir / "plain.zip"
        with zipfile.ZipFile(plain, "w") as z:
            z.writestr("x.txt", "x")
        first, offer, got, sent = self.send(plain)
        self.assertEqual(first["event"], "transfer", first)
        self.assertEqual(got["state"], COMPLETED, got)
        self.assertFalse(got["sent_folder"], got)
        ev = self.extract(got["path"])
        self.assertEqual(ev["event"], "error", ev)
        self.assertEqual(sorted(os.listdir(self.b.downloads)), ["plain.zip"])
        self.assertTrue(plain.exists())  # a file offered as it is stays

    def test_zips_of_a_crashed_copy_go_at_the_next_start(self):
        src = self.a.dir / "Packed"
        src.mkdir()
        (src / "x.bin").write_bytes(os.urandom(10_000))
        m = self.a.mark()
        self.a.command(f"offer {self.b.id} {src}")
        packed = self.a.wait_event(lambda e: e["event"] in ("folder-packed", "error"), since=m)
        self.assertEqual(packed["event"], "folder-packed", packed)
        zip_path = Path(packed["zip"])
        self.assertTrue(zip_path.exists())

        # Another copy of the same user (its own settings, alice's private
        # temporary folder) starts while alice still offers the ZIP: it stays.
        shared = {"XDG_CACHE_HOME": str(self.a.dir / "cache")}
        if os.environ.get("XDG_RUNTIME_DIR"):
            shared["XDG_RUNTIME_DIR"] = os.environ["XDG_RUNTIME_DIR"]
        carol = Copy(self.root, "carol", udp=50010, tcp=50011, host=1, env=shared)
        self.addCleanup(carol.close)
        carol.quit()
        self.assertTrue(zip_path.exists())

        # Alice dies with the offer open: the next start removes her ZIP.
        self.a.proc.kill()
        self.a.proc.wait()
        self.assertTrue(zip_path.exists())
        dave = Copy(self.root, "dave", udp=50010, tcp=50011, host=1, env=shared)
        self.addCleanup(dave.close)
        self.assertFalse(zip_path.parent.exists())


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=2)
    unittest.main(argv=vlcli.strip_own_args())
