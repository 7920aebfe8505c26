"""Message latency between two velmora-cli copies on two hosts.

Sends 1000 one-to-one messages, one after the other, and measures the time
from writing the "send" command to the receiver printing its "message"
event. Run it inside the test namespaces, never on the real network:

    tests/support/vlns hosts 2 -- python3 bench/latency.py --cli=build/cli/velmora-cli
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402

COUNT = 1000


def percentile(sorted_values, p):
    k = max(0, min(len(sorted_values) - 1, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[k]


def main():
    vlcli.require_private_netns(hosts=2)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        a = Copy(tmp, "alice", host=1)
        b = Copy(tmp, "bob", host=2)
        try:
            a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
            b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
            lat = []
            for n in range(COUNT):
                text = f"ping {n}"
                m = b.mark()
                t0 = time.monotonic()
                a.command(f"send {b.id} {text}")
                i = b.wait_index(lambda e: e["event"] == "message" and e.get("text") == text, since=m)
                lat.append((b.times[i] - t0) * 1000.0)
            lat.sort()
            print(f"messages: {COUNT}")
            print(f"p50: {percentile(lat, 50):.1f} ms  p90: {percentile(lat, 90):.1f} ms  "
                  f"p99: {percentile(lat, 99):.1f} ms  max: {lat[-1]:.1f} ms  mean: {statistics.mean(lat):.1f} ms")
        finally:
            a.close()
            b.close()


if __name__ == "__main__":
    main()
