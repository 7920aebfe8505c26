"""Message latency between two velmora-cli copies on two hosts.

Sends 1000 one-to-one messages, one after the other, and measures the time
from writing the "send" command to the receiver printing its "message"
event. The baseline, in the same run and through the same pipes, is
bare_peer.py: a sender that connects, writes the frame and closes, and a
receiver that accepts and reads it, the least any program can do for one
message. Run it inside the test namespaces, never on the real network:

    tests/support/vlns hosts 2 -- python3 bench/latency.py --cli=build/cli/velmora-cli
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

COUNT = 1000


def percentile(sorted_values, p):
    k = max(0, min(len(sorted_values) - 1, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[k]


class Bare:
    """One bare_peer.py process on a host, with its printed events."""

    def __init__(self, host, *args):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_peer.py")
        self.proc = subprocess.Popen([os.environ["VLNS_SELF"], "exec", str(host), "--", sys.executable,
                                      script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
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


def measure(sender, receiver, command):
    lat = []
    for n in range(COUNT):
        text = f"ping {n}"
        m = receiver.mark()
        t0 = time.monotonic()
        sender.command(command(text))
        i = receiver.wait_index(lambda e: e["event"] == "message" and e.get("text") == text, since=m)
        lat.append((receiver.times[i] - t0) * 1000.0)
    lat.sort()
    return (f"p50: {percentile(lat, 50):.2f} ms  p90: {percentile(lat, 90):.2f} ms  "
            f"p99: {percentile(lat, 99):.2f} ms  max: {lat[-1]:.2f} ms  mean: {statistics.mean(lat):.2f} ms")


def main():
    vlcli.require_private_netns(hosts=2)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        a = Copy(tmp, "alice", host=1)
        b = Copy(tmp, "bob", host=2)
        try:
            a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
            b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
            print(f"messages: {COUNT}")
            print("velmora:  " + measure(a, b, lambda text: f"send {b.id} {text}"), flush=True)
        finally:
            a.close()
            b.close()
        # Host 2's address; the same port the copy listened on.
        rx, tx = Bare(2, "recv", "50001"), Bare(1, "send")
        try:
            print("bare:     " + measure(tx, rx, lambda text: f"10.99.1.2 50001 {text}"), flush=True)
        finally:
            rx.close()
            tx.close()


if __name__ == "__main__":
    main()
