"""Two copies on one computer (one network namespace): both bind the same UDP
port through address reuse, listen on different TCP ports, find each other
and exchange messages. Run under tests/support/vlns run."""

import tempfile
import unittest

import vlcli
from vlcli import Copy


class TwoCopiesOneHost(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.a = Copy(tmp.name, "alice", udp=50000, tcp=50001)
        self.addCleanup(self.a.close)
        self.b = Copy(tmp.name, "bob", udp=50000, tcp=50101)
        self.addCleanup(self.b.close)

    def tearDown(self):
        for c in (self.a, self.b):
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    def test_same_udp_port_discovery_and_messages(self):
        a, b = self.a, self.b
        self.assertEqual((a.udp, b.udp), (50000, 50000))
        self.assertEqual((a.tcp, b.tcp), (50001, 50101))
        self.assertNotEqual(a.id, b.id)

        for me, other in ((a, b), (b, a)):
            table = me.wait_peers(lambda t, o=other: o.id in t and t[o.id]["online"])
            self.assertNotIn(me.id, table, f"{me.name} lists itself")
            p = table[other.id]
            self.assertEqual(p["name"], other.name)
            self.assertEqual(p["address"], "10.99.0.1")
            self.assertEqual(p["tcp"], other.tcp)
            self.assertEqual((p["status"], p["origin"]), (0, 0))

        # "\n" and "\\" in a command stand for a line break and a backslash.
        m = b.mark()
        a.command(r"send %s first line\nsecond C:\\dir" % b.id)
        got = b.wait_event(lambda e: e["event"] == "message", since=m)
        self.assertEqual(got["from"], a.id)
        self.assertEqual(got["name"], "alice")
        self.assertEqual(got["text"], "first line\nsecond C:\\dir")
        self.assertIs(got["bcast"], False)

        m = a.mark()
        b.command("send %s reply to you" % a.id)
        got = a.wait_event(lambda e: e["event"] == "message", since=m)
        self.assertEqual((got["from"], got["text"], got["bcast"]), (b.id, "reply to you", False))

    def test_sent_and_send_failed_name_the_message(self):
        a, b = self.a, self.b
        a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
        m = a.mark()
        a.command("send %s one" % b.id)
        sent = a.wait_event(lambda e: e["event"] == "sent", since=m)
        self.assertEqual(sent["peer"], b.id)
        self.assertEqual(len(sent["id"]), 36)
        b.wait_event(lambda e: e["event"] == "message" and e["text"] == "one")
        # A peer nobody knows: no id was used.
        m = a.mark()
        a.command("send 0badc0de-0000-4000-8000-00000000dead nobody")
        failed = a.wait_event(lambda e: e["event"] == "send-failed", since=m)
        self.assertEqual((failed["id"], failed["text"]), ("", "Unknown user - message not sent"))
        # Bob is gone: the failure names the message sent to him.
        self.assertEqual(b.quit(), 0)
        m = a.mark()
        a.command("send %s two" % b.id)
        sent = a.wait_event(lambda e: e["event"] == "sent", since=m)
        failed = a.wait_event(lambda e: e["event"] == "send-failed", since=m)
        self.assertEqual((failed["peer"], failed["id"]), (b.id, sent["id"]))
        self.assertNotEqual(sent["id"], "")

    def test_bad_commands_report_an_error_and_change_nothing(self):
        a, b = self.a, self.b
        a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
        b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
        m_b = b.mark()
        for line in ("frobnicate", "send", "status 7", "status", "status 1x"):
            with self.subTest(line=line):
                m = a.mark()
                a.command(line)
                err = a.wait_event(lambda e: e["event"] == "error", since=m)
                self.assertIsInstance(err["text"], str)
                self.assertNotEqual(err["text"], "")
        # None of them changed alice's status as bob sees it or sent anything.
        b.expect_none(lambda e: e["event"] == "message" or
                      (e["event"] == "peer-changed" and e["id"] == a.id and e["status"] != 0),
                      duration=1.5, since=m_b)
        # And the copy still works.
        a.command("send %s still here" % b.id)
        got = b.wait_event(lambda e: e["event"] == "message", since=m_b)
        self.assertEqual(got["text"], "still here")


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
