"""Message latency between two velmora-cli copies on two hosts.

Sends one-to-one messages, one after the other, and measures the time from
writing the "send" command to the receiver printing its "message" event. The
baseline runs at the same time, between the same hosts and through the same
kind of pipes: bench/c/bare_peer.c (built here with cc), a sender that
connects, writes the frame and closes, and a receiver that accepts and reads
it, the least any program can do for one message. Rounds of 100 messages
alternate between the two (the order turned every round); each round's p50
and p99 are divided by the bare loop's in the same round, and the medians
and ranges of those ratios are printed. The copies run without keys, so
their link is plain TCP like the C loop's; --tls gives them keys (TLS 1.3,
kept connections). Run it inside the test namespaces, never on the real
network:

    tests/support/vlns hosts 2 -- python3 bench/latency.py --cli=build/cli/velmora-cli [--rounds=10] [--tls]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402

PER_ROUND = 100


def percentile(sorted_values, p):
    k = max(0, min(len(sorted_values) - 1, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[k]


class Bare:
    """One bare_peer.py process on a host, with its printed events."""

    def __init__(self, program, host, *args):
        self.proc = subprocess.Popen([os.environ["VLNS_SELF"], "exec", str(host), "--", program, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events, self.times = [], []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_index(lambda e: e["event"] == "started")

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.events.append(json.loads(raw))
                self.times.append(time.monotonic())
                self._cond.notify_all()

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def mark(self):
        with self._cond:
            return len(self.events)

    def wait_index(self, pred, timeout=15, since=0):
        end = time.monotonic() + timeout
        with self._cond:
            i = since
            while True:
                while i < len(self.events):
                    if pred(self.events[i]):
                        return i
                    i += 1
                if time.monotonic() >= end:
                    raise AssertionError("no matching event")
                self._cond.wait(end - time.monotonic())

    def close(self):
        self.proc.kill()
        self.proc.wait()


def measure(sender, receiver, command, count):
    lat = []
    for n in range(count):
        text = f"ping {n}"
        m = receiver.mark()
        t0 = time.monotonic()
        sender.command(command(text))
        i = receiver.wait_index(lambda e: e["event"] == "message" and e.get("text") == text, since=m)
        lat.append((receiver.times[i] - t0) * 1000.0)
    return lat


def summary(lat):
    lat = sorted(lat)
    return (f"p50: {percentile(lat, 50):.3f} ms  p90: {percentile(lat, 90):.3f} ms  "
            f"p99: {percentile(lat, 99):.3f} ms  max: {lat[-1]:.3f} ms  mean: {statistics.mean(lat):.3f} ms")


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def build_bare(tmp):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "c", "bare_peer.c")
    program = os.path.join(tmp, "bare_peer")
    subprocess.run(["cc", "-O2", "-o", program, source], check=True)
    return program


def main():
    rounds = 10
    # Plain by default, like the C loop; --tls gives the copies keys.
    tls = False
    for arg in sys.argv[1:]:
        if arg.startswith("--rounds="):
            rounds = max(1, int(arg.split("=", 1)[1]))
        elif arg == "--tls":
            tls = True
    vlcli.require_private_netns(hosts=2)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        bare = build_bare(tmp)
        a = Copy(tmp, "alice", host=1, key=tls)
        b = Copy(tmp, "bob", host=2, key=tls)
        # Host 2's address; a port of its own beside the copy's.
        rx, tx = Bare(bare, 2, "recv", "50002"), Bare(bare, 1, "send")
        try:
            a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
            b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
            print(f"link encrypted (TLS): {a.peers()[b.id].get('encrypted')}")
            sides = {
                "velmora": (a, b, lambda text: f"send {b.id} {text}"),
                "bare":    (tx, rx, lambda text: f"10.99.1.2 50002 {text}"),
            }
            # A few messages each first, so that neither pays a cold start.
            for name, (s, r, cmd) in sides.items():
                measure(s, r, cmd, 20)
            lat = {name: [] for name in sides}
            ratios = {"p50": [], "p99": []}
            for rnd in range(rounds):
                order = list(sides) if rnd % 2 == 0 else list(reversed(list(sides)))
                got = {}
                for name in order:
                    s, r, cmd = sides[name]
                    got[name] = sorted(measure(s, r, cmd, PER_ROUND))
                    lat[name] += got[name]
                for p in (50, 99):
                    ratios[f"p{p}"].append(percentile(got["velmora"], p) / percentile(got["bare"], p))
            print(f"messages: {rounds} rounds of {PER_ROUND} each, interleaved")
            print("velmora:  " + summary(lat["velmora"]))
            print("bare C:   " + summary(lat["bare"]))
            print(f"velmora / bare per round: p50 {spread(ratios['p50'])}  p99 {spread(ratios['p99'])}",
                  flush=True)
        finally:
            a.close()
            b.close()
            rx.close()
            tx.close()


if __name__ == "__main__":
    main()
