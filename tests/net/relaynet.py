"""Two copies of velmora-cli that meet only through a relay service: the
relay servers of tests/services/relaytest.py (php -S, or php-fpm nodes behind
nginx), the copies' relay options, and what the relay tests check with
(files of random bytes, their digests, the end of a transfer).

The copies are alice (UDP 50000) and bob (UDP 50010): on different ports,
they never hear each other on the LAN, so whatever they know of each other
came through the relay."""

import hashlib
import os
import sys
import tempfile
import unittest

from vlcli import WAIT, Copy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "services"))
import relaytest  # noqa: E402

MiB = 1 << 20


def write_random(path, size):
    """A file of size random bytes (one random MiB repeated) at path."""
    path.parent.mkdir(parents=True, exist_ok=True)
    block = os.urandom(min(size, MiB)) if size else b""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= min(left, len(block))
    return path


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


def ended(fid):
    """Matches the event of transfer fid reaching a final state."""
    return lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] >= 2


def relay_args(relay, key, group, accept_files=False):
    """The options that point a copy at relay (a relaytest server)."""
    args = (f"--relay=127.0.0.1:{relay.port}", f"--relay-key={key}", f"--relay-group={group}")
    return args + ("--accept-files",) if accept_files else args


def start_pair(root, relay, key, group, keep, accept_files=False, cli=None):
    """Starts alice and bob under root, both on relay. keep(copy) is called
    with each one as soon as it runs (addCleanup or a list), so that alice is
    closed too when bob cannot start. Returns (alice, bob)."""
    args = relay_args(relay, key, group, accept_files)
    a = Copy(root, "alice", udp=50000, tcp=50001, args=args, cli=cli)
    keep(a)
    b = Copy(root, "bob", udp=50010, tcp=50011, args=args, cli=cli)
    keep(b)
    return a, b


def wait_met(a, b, timeout=WAIT, connected=True):
    """Waits until each copy lists the other online through the relay (and,
    with connected, first says its relay is connected)."""
    for me, other in ((a, b), (b, a)):
        if connected:
            me.wait_event(lambda e: e["event"] == "relay-status" and e["text"] == "Connected", timeout)
        me.wait_peers(lambda t, o=other: o.id in t and t[o.id]["online"] and t[o.id]["origin"] == 1, timeout)


def offer(sender, receiver, path):
    """sender offers path to receiver; returns the transfer's id."""
    m = sender.mark()
    sender.command(f"offer {receiver.id} {path}")
    return sender.wait_event(lambda e: e["event"] == "transfer" and e["direction"] == 0, since=m)["fid"]


class RelayCase(unittest.TestCase):
    """A test with a php -S relay: skipped where PHP is missing; each test
    gets a temporary folder (self.tmp) and start_relay(config) a relay that
    is closed after it."""

    @classmethod
    def setUpClass(cls):
        reason = relaytest.php_available()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(self.tmp.cleanup)

    def start_relay(self, config, workers=4):
        relay = relaytest.RelayServer(config, workers=workers)
        self.addCleanup(relay.close)
        return relay
