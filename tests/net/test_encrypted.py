"""Encrypted links between copies with keys, seen from the wire: a packet
socket on the bridge of the test's own namespaces reads everything two
copies on two hosts send while they exchange 100 messages, a broadcast and
a 64 MiB file, and finds none of what they said; between a copy with a key
and one without, the same capture finds the text, and both say the other
is not encrypted. Run under tests/support/vlns hosts 2."""

import os
import socket
import tempfile
import threading
import unittest

import vlcli
from vlcli import Copy

COMPLETED = 2
ETH_P_ALL = 0x0003
FILE_SIZE = 64 << 20


class Capture:
    """Every frame on the interfaces of this (outer) namespace, the bridge's
    ports to each host among them, searched for the markers as it arrives."""

    def __init__(self, markers):
        self.markers = [m.encode() for m in markers]
        self.found = set()
        self.bytes = 0
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.settimeout(0.2)
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done:
            try:
                packet = self.sock.recv(1 << 17)
            except socket.timeout:
                continue
            self.bytes += len(packet)
            for m in self.markers:
                if m in packet:
                    self.found.add(m.decode())

    def stop(self):
        self.done = True
        self.thread.join()
        self.sock.close()


def marked_file(path, marker):
    block = b""
    while len(block) < (1 << 20):
        block += (marker + str(len(block))).encode()
    with open(path, "wb") as f:
        for _ in range(FILE_SIZE >> 20):
            f.write(block[: 1 << 20])


class EncryptedLinks(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def start(self, name, host, keep_settings=False):
        c = Copy(self.root, name, udp=50000, tcp=50001, host=host, keep_settings=keep_settings)
        self.addCleanup(c.close)
        return c

    def without_key(self, name, host):
        """A copy whose key file does not open: it runs without a key."""
        c = self.start(name, host)
        c.quit()
        key = c.dir / "identity.key"
        key.write_bytes(b"not a key\n")
        c = self.start(name, host, keep_settings=True)
        self.assertEqual(next(e for e in c.events if e["event"] == "started")["key"], "")
        return c

    def seen_by(self, me, other, encrypted):
        table = me.wait_peers(lambda t: other.id in t and t[other.id]["online"]
                              and t[other.id]["encrypted"] is encrypted)
        return table[other.id]

    def transfer(self, a, b, path):
        ma, mb = a.mark(), b.mark()
        a.command(f"offer {b.id} {path}")
        offer = b.wait_event(lambda e: e["event"] == "file-offer", since=mb)
        b.command(f"accept {offer['fid']}")
        done = lambda e: (e["event"] == "transfer" and e["fid"] == offer["fid"]
                          and e["state"] >= COMPLETED)
        self.assertEqual(b.wait_event(done, timeout=120, since=mb)["state"], COMPLETED)
        self.assertEqual(a.wait_event(done, timeout=120, since=ma)["state"], COMPLETED)

    def test_copies_with_keys_send_nothing_in_the_clear(self):
        a, b = self.start("alice", 1), self.start("bob", 2)
        self.seen_by(a, b, True)
        self.seen_by(b, a, True)
        src = a.dir / "marked.bin"
        marked_file(src, "VL-PLAINTEXT-FILE-MARKER-")
        capture = Capture(["VL-PLAINTEXT-FILE-MARKER-", "vl-plaintext-message-",
                           "vl-plaintext-broadcast"])
        self.addCleanup(lambda: capture.done or capture.stop())

        m = b.mark()
        for i in range(100):
            a.command(f"send {b.id} vl-plaintext-message-{i}")
        a.command("broadcast vl-plaintext-broadcast")
        b.wait_event(lambda e: e["event"] == "message" and e["bcast"], since=m)
        # Each message has a connection of its own: they come in any order.
        arrived = lambda: {e["text"] for e in b.events[m:] if e["event"] == "message"
                           and e["text"].startswith("vl-plaintext-message-")}
        b.wait_event(lambda e: len(arrived()) == 100, since=m)
        failed = [e for e in a.events if e["event"] == "send-failed"]
        self.assertEqual(failed, [])
        self.transfer(a, b, src)
        capture.stop()

        self.assertGreater(capture.bytes, FILE_SIZE)
        self.assertEqual(capture.found, set())
        self.assertEqual([e for e in a.events + b.events if e["event"] == "log"], [])

    def test_a_copy_without_key_is_spoken_to_plain_and_shown_so(self):
        # carol never had a key here: alice has nothing pinned for her.
        c = self.without_key("carol", 2)
        a = self.start("alice", 1)
        self.assertIs(self.seen_by(a, c, False)["encrypted"], False)
        self.assertIs(self.seen_by(c, a, False)["encrypted"], False)
        capture = Capture(["vl-plain-to-carol", "vl-plain-to-alice"])
        self.addCleanup(lambda: capture.done or capture.stop())
        mc, ma = c.mark(), a.mark()
        a.command(f"send {c.id} vl-plain-to-carol")
        c.wait_event(lambda e: e["event"] == "message" and e["text"] == "vl-plain-to-carol", since=mc)
        c.command(f"send {a.id} vl-plain-to-alice")
        a.wait_event(lambda e: e["event"] == "message" and e["text"] == "vl-plain-to-alice", since=ma)
        capture.stop()
        self.assertEqual(capture.found, {"vl-plain-to-carol", "vl-plain-to-alice"})


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=2)
    unittest.main(argv=vlcli.strip_own_args())
