"""Reachability with a firewall in the way: host 3 drops incoming TCP to its
copy's port, so the two other copies find it blocked, say so when a message
fails, and tell it; once the rule is gone, a check finds everything open
again. Run under tests/support/vlns hosts 3 (host i has the address
10.99.1.i); the firewall is nftables inside host 3's namespace."""

import os
import subprocess
import sys
import tempfile
import unittest

import vlcli
from vlcli import Copy

NAMES = ("alice", "bob", "carol")
UNKNOWN, CHECKING, OK, BLOCKED = range(4)
# A ping that gets no answer gives up after the 5 s connect timeout; a
# check may have to wait for one that was already under way.
CHECK_WAIT = 20.0


def on_host(host, *argv):
    return subprocess.run([os.environ["VLNS_SELF"], "exec", str(host), "--", *argv],
                          capture_output=True, text=True, timeout=30)


def nft(host, *args):
    return on_host(host, "nft", *args)


def block_steps(port):
    return [("add", "table", "inet", "vl"),
            ("add", "chain", "inet", "vl", "input", "{ type filter hook input priority 0 ; policy accept ; }"),
            ("add", "rule", "inet", "vl", "input", "tcp", "dport", str(port), "drop")]


def nft_problem():
    """Why nftables cannot filter inside a host namespace, or None."""
    try:
        for step in block_steps(9):
            r = nft(3, *step)
            if r.returncode != 0:
                return f"nft {' '.join(step)}: {r.stderr.strip()}"
    except OSError as e:
        return str(e)
    finally:
        nft(3, "delete", "table", "inet", "vl")
    return None


class Reach(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.copies = []
        for i, name in enumerate(NAMES, start=1):
            c = Copy(tmp.name, name, udp=50000, tcp=50001, host=i)
            self.addCleanup(c.close)
            self.copies.append(c)
        for me in self.copies:
            others = [o.id for o in self.copies if o is not me]
            me.wait_peers(lambda t, ids=others: all(i in t and t[i]["online"] for i in ids))

    def tearDown(self):
        for c in self.copies:
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    def wait_reach(self, me, peer, reach):
        return me.wait_peers(lambda t: t[peer.id]["reach"] == reach, timeout=CHECK_WAIT)[peer.id]

    def block(self, host, port):
        """Drops incoming TCP to port on host."""
        self.addCleanup(nft, host, "delete", "table", "inet", "vl")
        for step in block_steps(port):
            r = nft(host, *step)
            self.assertEqual(r.returncode, 0, f"nft {' '.join(step)}: {r.stderr}")

    def test_blocked_port_is_found_reported_and_cleared(self):
        a, b, c = self.copies
        # Open to begin with: the first pings got through.
        for me in (a, b):
            self.wait_reach(me, c, OK)

        self.block(3, c.tcp)
        marks = {x.name: x.mark() for x in self.copies}
        # carol's own check first: someone reached it at start, and a copy
        # reached within the last minute takes no report of the opposite.
        for x in (c, a, b):
            x.command("check")
        for me in (a, b):
            p = self.wait_reach(me, c, BLOCKED)
            self.assertNotEqual(p["reach_error"], "", p)
            # Only carol is blocked; the two open copies still reach each other.
            self.wait_reach(me, b if me is a else a, OK)
            me.wait_event(lambda e: e["event"] == "reach-changed" and e["blocked"] == 1,
                          timeout=CHECK_WAIT, since=marks[me.name])

        told = c.wait_event(lambda e: e["event"] == "reach-changed" and e["own_reach"] == BLOCKED,
                            timeout=CHECK_WAIT, since=marks["carol"])
        self.assertIn(told["reporter"], ("alice", "bob"))

        m = a.mark()
        a.command(f"send {c.id} can you hear me")
        failed = a.wait_event(lambda e: e["event"] == "send-failed", timeout=CHECK_WAIT, since=m)
        self.assertEqual(failed["peer"], c.id)
        self.assertTrue(failed["text"].startswith("Message could not be delivered: "), failed["text"])
        self.assertTrue(failed["text"].endswith(
            f". The other computer's firewall is probably blocking TCP port {c.tcp} (see Help > Firewall)."),
            failed["text"])

        r = nft(3, "delete", "table", "inet", "vl")
        self.assertEqual(r.returncode, 0, r.stderr)
        marks = {x.name: x.mark() for x in self.copies}
        for x in self.copies:
            x.command("check")
        for me in (a, b):
            self.wait_reach(me, c, OK)
            self.wait_reach(me, b if me is a else a, OK)
        c.wait_event(lambda e: e["event"] == "reach-changed" and e["own_reach"] == OK,
                     timeout=CHECK_WAIT, since=marks["carol"])
        for me in (a, b):
            # No blocked peer left at the end.
            me.wait_event(lambda e: e["event"] == "reach-changed" and e["blocked"] == 0,
                          timeout=CHECK_WAIT, since=marks[me.name])


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=3)
    problem = nft_problem()
    if problem:
        sys.stderr.write(f"skipped: nftables cannot filter inside the test namespaces ({problem})\n")
        sys.exit(77)
    unittest.main(argv=vlcli.strip_own_args())
