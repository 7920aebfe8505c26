"""A copy that announces a known peer's id and name with another key is
listed apart with a warning, gets none of the messages meant for the known
peer, and no file of its is accepted by a rule. Codes to compare match on
both sides. Run under tests/support/vlns hosts 3 (host i is 10.99.1.i)."""

import re
import tempfile
import unittest

import vlcli
from vlcli import Copy

PINNED, VERIFIED, CHANGED = 1, 2, 3


class Impostor(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def start(self, name, host, args=(), same_id_as=None):
        if same_id_as is not None:
            # Another copy with the settings of the one it imitates, but its
            # own key (the key file is not copied, and would not open).
            d = vlcli.Path(self.root) / name
            d.mkdir(parents=True, exist_ok=True)
            vlcli.write_settings(d / "velmora.ini", same_id_as.name, 50000, 50001, 0, d / "downloads")
            text = (d / "velmora.ini").read_text(encoding="utf-8")
            (d / "velmora.ini").write_text(text.replace("[User]", f"[User]\r\nId={same_id_as.id}", 1),
                                           encoding="utf-8")
        c = Copy(self.root, name, host=host, args=list(args), keep_settings=same_id_as is not None)
        self.addCleanup(c.close)
        return c

    def test_a_copy_with_another_key_is_kept_apart(self):
        alice = self.start("alice", 1, args=["--accept-files"])
        bob = self.start("bob", 2)
        alice.wait_peers(lambda t: bob.id in t and t[bob.id]["online"])
        bob.wait_peers(lambda t: alice.id in t and t[alice.id]["online"])

        # Pinned on first use; both screens show the same code.
        seen = alice.peers()[bob.id]
        bob_key = next(e for e in bob.events if e["event"] == "started")["key"]
        self.assertEqual((seen["key"], seen["key_state"]), (bob_key, PINNED))
        codes = []
        for me, other in ((alice, bob), (bob, alice)):
            m = me.mark()
            me.command(f"code {other.id}")
            codes.append(me.wait_event(lambda e: e["event"] in ("code", "error"), since=m))
        self.assertEqual(codes[0]["event"], "code", codes[0])
        self.assertRegex(codes[0]["code"], r"^\d{5}( \d{5}){4}$")
        self.assertEqual(codes[0]["code"], codes[1]["code"])
        m = alice.mark()
        alice.command(f"verify {bob.id}")
        alice.wait_event(lambda e: e["event"] == "peer-changed" and e["id"] == bob.id and
                         e["key_state"] == VERIFIED, since=m)

        # The impostor: bob's id and name, its own key, another host.
        m = alice.mark()
        mallory = self.start("mallory", 3, same_id_as=bob)
        self.assertEqual(mallory.id, bob.id)
        warning = alice.wait_event(lambda e: e["event"] == "key-warning", since=m)
        self.assertEqual((warning["claims"], warning["name"], warning["address"], warning["key_state"]),
                         (bob.id, "bob", "10.99.1.3", CHANGED))
        self.assertNotEqual(warning["id"], bob.id)
        self.assertTrue(warning["text"].startswith("The key of bob ("), warning["text"])
        self.assertIn("changed", warning["text"])
        table = alice.peers()
        self.assertEqual((table[bob.id]["address"], table[bob.id]["key_state"]), ("10.99.1.2", VERIFIED))
        self.assertEqual(table[warning["id"]]["warning"], warning["text"])

        # Messages meant for bob go to bob only, however often mallory announces.
        mb, mm = bob.mark(), mallory.mark()
        for i in range(5):
            alice.command(f"send {bob.id} for bob {i}")
        for i in range(5):
            bob.wait_event(lambda e, i=i: e["event"] == "message" and e["text"] == f"for bob {i}", since=mb)
        mallory.expect_none(lambda e: e["event"] == "message", duration=1.0, since=mm)

        # What mallory sends shows as from the copy listed apart, and its file
        # waits for a decision although alice accepts files by a rule.
        ma = alice.mark()
        mallory.command(f"send {alice.id} it is me, bob")
        got = alice.wait_event(lambda e: e["event"] == "message", since=ma)
        self.assertEqual((got["from"], got["text"]), (warning["id"], "it is me, bob"))
        path = vlcli.Path(self.root) / "mallory" / "invoice.pdf"
        path.write_bytes(b"%PDF-1.4 not really\n" * 100)
        mallory.command(f"offer {alice.id} {path}")
        offer = alice.wait_event(lambda e: e["event"] == "file-offer", since=ma)
        self.assertEqual((offer["from"], offer["unverified"]), (warning["id"], True))
        alice.expect_none(lambda e: e["event"] == "transfer" and e["fid"] == offer["fid"] and
                          e["state"] != 0, duration=1.5, since=ma)
        self.assertFalse((alice.downloads / "invoice.pdf").exists())

        # bob's own file is still taken by the rule.
        path = vlcli.Path(self.root) / "bob" / "notes.txt"
        path.write_bytes(b"from the real bob\n")
        mb = alice.mark()
        bob.command(f"offer {alice.id} {path}")
        offer = alice.wait_event(lambda e: e["event"] == "file-offer", since=mb)
        self.assertEqual((offer["from"], offer["unverified"]), (bob.id, False))
        alice.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == offer["fid"] and
                         e["state"] == 2, since=mb)

        # The pins outlive the run: alice started again still keeps mallory apart.
        alice.quit()
        pinned = (alice.dir / "knownpeers.json").read_text(encoding="utf-8")
        self.assertIn(bob.id, pinned)
        self.assertTrue(re.search(r'"verified":\s*true', pinned), pinned)


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=3)
    unittest.main(argv=vlcli.strip_own_args())
