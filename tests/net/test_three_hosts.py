"""Three copies on three hosts of one bridged network: discovery, messages,
broadcasts, presence changes and departure. Run under
tests/support/vlns hosts 3 (host i has the address 10.99.1.i)."""

import tempfile
import time
import unittest

import vlcli
from vlcli import Copy, is_change

NAMES = ("alice", "bob", "carol")


class ThreeHosts(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.copies = []
        for i, name in enumerate(NAMES, start=1):
            c = Copy(tmp.name, name, udp=50000, tcp=50001, host=i)
            c.address = f"10.99.1.{i}"
            self.addCleanup(c.close)
            self.copies.append(c)
        self.a, self.b, self.c = self.copies
        for me in self.copies:
            others = [o.id for o in self.copies if o is not me]
            me.wait_peers(lambda t, ids=others: all(i in t and t[i]["online"] for i in ids))

    def tearDown(self):
        for c in self.copies:
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    def others(self, me):
        return [o for o in self.copies if o is not me]

    def test_each_copy_lists_the_two_others(self):
        for me in self.copies:
            table = me.peers()
            self.assertEqual(set(table), {o.id for o in self.others(me)}, me.name)
            for o in self.others(me):
                p = table[o.id]
                with self.subTest(at=me.name, peer=o.name):
                    self.assertEqual((p["name"], p["address"], p["tcp"]), (o.name, o.address, 50001))
                    self.assertEqual((p["status"], p["online"], p["origin"]), (0, True, 0))
                    self.assertIsInstance(p["host"], str)
                    self.assertIsInstance(p["reach"], int)

        # refresh marks everyone offline and asks again; the answers bring
        # both others back.
        m = self.a.mark()
        self.a.command("refresh")
        for o in self.others(self.a):
            self.a.wait_event(is_change(o.id, online=True), since=m)

    def test_message_reaches_only_its_addressee(self):
        a, b, c = self.copies
        mb, mc = b.mark(), c.mark()
        a.command("send %s just for bob" % b.id)
        got = b.wait_event(lambda e: e["event"] == "message", since=mb)
        self.assertEqual((got["from"], got["name"], got["text"], got["bcast"]),
                         (a.id, "alice", "just for bob", False))
        c.expect_none(lambda e: e["event"] == "message", duration=1.0, since=mc)

    def test_broadcast_reaches_every_online_peer(self):
        a = self.a
        marks = {o.id: o.mark() for o in self.others(a)}
        a.command(r"broadcast meeting at 10\nroom 2")
        for o in self.others(a):
            got = o.wait_event(lambda e: e["event"] == "message", since=marks[o.id])
            self.assertEqual((got["from"], got["text"], got["bcast"]), (a.id, "meeting at 10\nroom 2", True))

    def test_status_and_name_changes_are_announced(self):
        b = self.b
        marks = {o.id: o.mark() for o in self.others(b)}
        b.command("status 2")
        for o in self.others(b):
            o.wait_event(is_change(b.id, status=2, online=True), since=marks[o.id])

        marks = {o.id: o.mark() for o in self.others(b)}
        b.command("name Bobby Tables")
        for o in self.others(b):
            o.wait_event(is_change(b.id, name="Bobby Tables", status=2, online=True), since=marks[o.id])
        # The new name is saved as well as announced.
        self.assertIn(b"Name=Bobby Tables\r\n", b.config.read_bytes())

    def test_invisible_copy_looks_offline_until_it_comes_back(self):
        c = self.c
        marks = {o.id: o.mark() for o in self.others(c)}
        c.command("status 3")
        for o in self.others(c):
            o.wait_event(is_change(c.id, online=False), since=marks[o.id])
            self.assertFalse(o.peers()[c.id]["online"])

        marks = {o.id: o.mark() for o in self.others(c)}
        c.command("status 1")
        for o in self.others(c):
            o.wait_event(is_change(c.id, online=True, status=1), since=marks[o.id])

    def test_quit_departs_at_once_and_later_messages_fail(self):
        a, b, c = self.copies
        marks = {o.id: o.mark() for o in (a, b)}
        t0 = time.monotonic()
        self.assertEqual(c.quit(), 0)
        for o in (a, b):
            # A departure, not the 35 s expiry.
            o.wait_event(is_change(c.id, online=False), timeout=5.0, since=marks[o.id])
        self.assertLess(time.monotonic() - t0, 10.0)

        # An offline peer with an address is still tried; nobody listens now.
        m = a.mark()
        a.command("send %s are you there" % c.id)
        failed = a.wait_event(lambda e: e["event"] == "send-failed", since=m)
        self.assertEqual(failed["peer"], c.id)
        self.assertTrue(failed["text"].startswith("Message could not be delivered: "), failed["text"])
        self.assertIn("10.99.1.3:50001", failed["text"])

        m = a.mark()
        a.command("send no-such-peer hello")
        failed = a.wait_event(lambda e: e["event"] == "send-failed", since=m)
        self.assertEqual((failed["peer"], failed["text"]), ("no-such-peer", "Unknown user - message not sent"))


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=3)
    unittest.main(argv=vlcli.strip_own_args())
