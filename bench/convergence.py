"""Discovery convergence: N copies on N hosts of one bridge, started together.

All copies are launched at once (one thread per copy, each waiting only for
its own "started" event), so every copy joins while the others join too.
Measures the time from the last copy's "started" event until every copy has
seen all the others come online, then checks each peer table. --rounds=R
repeats it with fresh copies and prints the median and range of the rounds:

    tests/support/vlns hosts 20 -- python3 bench/convergence.py --cli=build/cli/velmora-cli [--rounds=3]
"""

import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402


def one_round(n, tmp):
    copies = []
    try:
        t_first = time.monotonic()
        with ThreadPoolExecutor(max_workers=n) as pool:
            futures = [pool.submit(Copy, tmp, f"user{i:02d}", host=i) for i in range(1, n + 1)]
            errors = []
            for f in futures:
                try:
                    copies.append(f.result())
                except Exception as e:  # the others are still closed below
                    errors.append(e)
            if errors:
                raise errors[0]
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
        return ((t_last - t_first) * 1000, (max(done) - t_last) * 1000,
                (sorted(done)[len(done) // 2] - t_last) * 1000)
    finally:
        for c in copies:
            c.close()


def spread(values):
    return f"{statistics.median(values):.0f} ms ({min(values):.0f}-{max(values):.0f})"


def main():
    n = int(os.environ.get("VLNS_HOSTS", "0"))
    rounds = 1
    for a in sys.argv[1:]:
        if a.startswith("--rounds="):
            rounds = max(1, int(a.split("=", 1)[1]))
    vlcli.require_private_netns(hosts=n)
    results = []
    for r in range(rounds):
        with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
            results.append(one_round(n, tmp))
        start, last, median = results[-1]
        print(f"round {r + 1}: copies {n} started together over {start:.0f} ms; all lists complete "
              f"{last:.0f} ms after the last start (median copy {median:.0f} ms)", flush=True)
    if rounds > 1:
        print(f"{rounds} rounds: started over {spread([x[0] for x in results])}; all complete "
              f"{spread([x[1] for x in results])}; median copy {spread([x[2] for x in results])}")


if __name__ == "__main__":
    main()
