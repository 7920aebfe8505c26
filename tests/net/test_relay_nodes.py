"""Two copies of velmora-cli through a relay of two php-fpm nodes behind one
nginx upstream on one PostgreSQL database, as a relay on several machines
runs: the requests of each copy alternate between the nodes. Presence,
messages and files, and a node that dies in the middle of a transfer.
Run as  pgcluster.py -- tests/support/vlns run -- python3 test_relay_nodes.py."""

import os
import sys
import tempfile
import unittest

import relaynet
import vlcli
from relaynet import MiB, ended, offer, relaytest, sha256, write_random

KEY = "relay-nodes-key"


class TwoNodes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(self.tmp.cleanup)
        # A small buffer, so the ring of each transfer wraps several times.
        self.relay = relaytest.FpmServer({"access_key": KEY, "max_buffer": 8 * MiB}, nodes=2)
        self.addCleanup(self.relay.close)
        self.a, self.b = relaynet.start_pair(self.tmp.name, self.relay, KEY, "nodes",
                                             keep=lambda c: self.addCleanup(c.close), accept_files=True)

    def transfer(self, sender, receiver, size, name, during=None):
        src = write_random(sender.dir / "out" / name, size)
        fid = offer(sender, receiver, src)
        if during:
            mb = receiver.mark()
            receiver.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["done"] > 0,
                                since=mb, timeout=60)
            during()
        got = receiver.wait_event(ended(fid), timeout=180)
        sent = sender.wait_event(ended(fid), timeout=60)
        self.assertEqual((got["state"], got["done"], sent["state"]), (2, size, 2), (got, sent))
        self.assertEqual(sha256(got["path"]), sha256(src))
        os.remove(got["path"])

    def test_presence_messages_and_files_across_nodes(self):
        a, b = self.a, self.b
        relaynet.wait_met(a, b, timeout=60, connected=False)
        m = b.mark()
        a.command(f"send {b.id} over two nodes")
        self.assertEqual(b.wait_event(lambda e: e["event"] == "message", since=m)["text"], "over two nodes")
        m = a.mark()
        b.command(f"send {a.id} and back")
        self.assertEqual(a.wait_event(lambda e: e["event"] == "message", since=m)["text"], "and back")
        self.transfer(a, b, 40 * MiB + 3, "first.bin")
        # In the chunks the relay announced (4 MiB), not 256 KiB ones: 11
        # uploads, and a few more that the buffer sent back.
        uploads = sum(self.relay.requests_served(i, "upload") for i in (0, 1))
        self.assertLess(uploads, 40)
        self.assertGreaterEqual(uploads, 11)
        self.transfer(b, a, 1 * MiB, "back.bin")
        served = [self.relay.requests_served(i) for i in (0, 1)]
        self.assertTrue(all(n > 20 for n in served), served)

        # One node dies mid-transfer: nginx sends the rest to the other, the
        # request that died with it is retried, and the file arrives whole.
        self.transfer(a, b, 40 * MiB, "crash.bin", during=lambda: self.relay.stop_node(0))
        before = self.relay.requests_served(1)
        m = b.mark()
        a.command(f"send {b.id} after the crash")
        self.assertEqual(b.wait_event(lambda e: e["event"] == "message", since=m)["text"], "after the crash")
        self.assertGreater(self.relay.requests_served(1), before)


if __name__ == "__main__":
    vlcli.require_private_netns()
    reason = relaytest.php_available() or relaytest.fpm_binary()[1]
    if reason or not os.environ.get("VL_RELAY_PG"):
        print("skipped: " + (reason or "no PostgreSQL cluster (run under tests/services/pgcluster.py)"), file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=vlcli.strip_own_args())
