"""Start-up of velmora-cli: the time from starting the process to its
"started" event, and its resident memory once the first peers answer have
been asked for, for a first start (a fresh folder: the identity key is made
and sealed) and for a later start (the key is read and opened), against
another build in the same run (--baseline=PATH, e.g. one from before a
change), in interleaved rounds:

    tests/support/vlns run -- python3 bench/startup.py --cli=build/cli/velmora-cli \\
        --baseline=OTHER/velmora-cli [--rounds=15]

Prints median and spread (min-max) per build and kind of start.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402
from vlcli import proc_status_kb as status_kb  # noqa: E402


def arg(name, default=None):
    for a in sys.argv[1:]:
        if a.startswith(f"--{name}="):
            return a.split("=", 1)[1]
    return default


def one_start(root, name, cli, again):
    t0 = time.monotonic()
    c = Copy(root, name, cli=[cli], keep_settings=again)
    started = time.monotonic() - t0
    c.command("peers")
    c.wait_event(lambda e: e["event"] == "peers-end")
    rss = status_kb(c.proc.pid, "VmRSS")
    hwm = status_kb(c.proc.pid, "VmHWM")
    c.quit()
    c.close()
    return started * 1000, rss / 1024, hwm / 1024


def main():
    vlcli.require_private_netns()
    builds = {"this": vlcli.cli_path(), "baseline": os.path.abspath(arg("baseline", ""))}
    if not os.access(builds["baseline"], os.X_OK):
        sys.exit("pass --baseline=PATH of another velmora-cli")
    rounds = int(arg("rounds", "15"))
    results = {}
    with tempfile.TemporaryDirectory(prefix="vlstart-") as root:
        for r in range(rounds):
            # Interleaved, the order alternating, so that load on the machine
            # falls on both builds alike.
            order = list(builds.items()) if r % 2 == 0 else list(reversed(builds.items()))
            for label, cli in order:
                for again in (False, True):
                    name = f"{label}-{r}"
                    results.setdefault((label, again), []).append(one_start(root, name, cli, again))
    for (label, again), rows in sorted(results.items()):
        ms, rss, hwm = zip(*rows)
        print(f"{label:8} {'later' if again else 'first'} start: started after "
              f"{statistics.median(ms):.1f} ms ({min(ms):.1f}-{max(ms):.1f}), "
              f"VmRSS {statistics.median(rss):.2f} MiB ({min(rss):.2f}-{max(rss):.2f}), "
              f"VmHWM {statistics.median(hwm):.2f} MiB ({min(hwm):.2f}-{max(hwm):.2f})")


if __name__ == "__main__":
    main()
