"""Discovery convergence: N copies on N hosts of one bridge, started together.

Measures the time from the last copy's "started" event until every copy has
seen all the others come online, then checks each peer table:

    tests/support/vlns hosts 20 -- python3 bench/convergence.py --cli=build/cli/velmora-cli
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402


def main():
    n = int(os.environ.get("VLNS_HOSTS", "0"))
    vlcli.require_private_netns(hosts=n)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        copies = []
        try:
            t_first = time.monotonic()
            for i in range(1, n + 1):
                copies.append(Copy(tmp, f"user{i:02d}", host=i))
            t_last = max(c.times[0] for c in copies)
            ids = {c.id for c in copies}
            done = []
            for c in copies:
                seen = set()
                want = ids - {c.id}

                def pred(e, seen=seen, want=want):
                    if e["event"] == "peer-changed" and e.get("online") and e.get("id") in want:
                        seen.add(e["id"])
                    return seen == want
                i = c.wait_index(pred, timeout=60)
                done.append(c.times[i])
            for c in copies:
                table = c.peers()
                online = {k for k, p in table.items() if p["online"]}
                assert online == ids - {c.id}, f"{c.name} lists {len(online)} online peers"
            print(f"copies: {n}  started over {(t_last - t_first) * 1000:.0f} ms")
            print(f"all lists complete {(max(done) - t_last) * 1000:.0f} ms after the last start "
                  f"(median copy {(sorted(done)[len(done) // 2] - t_last) * 1000:.0f} ms)")
        finally:
            for c in copies:
                c.close()


if __name__ == "__main__":
    main()
