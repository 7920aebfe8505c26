"""The copy's identity key through velmora-cli: made at the first start and
kept, never replaced unasked when its file does not open (the copy runs
without a key and says so), renewed with --new-key. Run under
tests/support/vlns run."""

import tempfile
import unittest

import vlcli
from vlcli import Copy


class IdentityKey(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def start(self, *args):
        c = Copy(self.root, "alice", keep_settings=True, args=list(args))
        self.addCleanup(c.close)
        return c

    def started(self, c):
        return next(e for e in c.events if e["event"] == "started")

    def key_problems(self, c):
        return [e for e in c.events if e["event"] == "key-problem"]

    def test_made_once_kept_and_renewed_only_when_asked(self):
        a = self.start()
        key = self.started(a)["key"]
        self.assertRegex(key, r"^([0-9a-f]{4}:){7}[0-9a-f]{4}$")
        self.assertEqual(self.key_problems(a), [])
        a.quit()
        key_file = a.dir / "identity.key"
        text = key_file.read_bytes()

        b = self.start()
        self.assertEqual(self.started(b)["key"], key)
        b.quit()

        # A damaged file: reported, the copy runs without a key, the file stays.
        damaged = text[:-20] + (b"A" * 19) + b"\n"
        key_file.write_bytes(damaged)
        c = self.start()
        problems = self.key_problems(c)
        self.assertEqual(len(problems), 1, c.events)
        self.assertIn(str(key_file), problems[0]["text"])
        self.assertIn("--new-key", problems[0]["text"])
        self.assertEqual(self.started(c)["key"], "")
        c.quit()
        self.assertEqual(key_file.read_bytes(), damaged)

        # Asked for: a new key, the old file kept beside.
        d = self.start("--new-key")
        new_key = self.started(d)["key"]
        self.assertNotIn(new_key, ("", key))
        self.assertEqual(self.key_problems(d), [])
        d.quit()
        self.assertEqual((a.dir / "identity.key.old").read_bytes(), damaged)

        # --new-key does nothing to a key that opens.
        e = self.start("--new-key")
        self.assertEqual(self.started(e)["key"], new_key)


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
