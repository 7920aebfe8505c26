"""Idle cost of one velmora-cli copy: CPU time over 60 s and resident memory.

Starts one copy alone in a private namespace, lets it settle for 5 s, then
reads its CPU time and memory from /proc over the next 60 s:

    tests/support/vlns run -- python3 bench/idle.py --cli=build/cli/velmora-cli [--seconds=60]
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy, cpu_seconds  # noqa: E402
from vlcli import proc_status_kb as status_kb  # noqa: E402


def main():
    seconds = 60
    for a in sys.argv[1:]:
        if a.startswith("--seconds="):
            seconds = int(a.split("=", 1)[1])
    vlcli.require_private_netns()
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        c = Copy(tmp, "idle")
        try:
            pid = c.proc.pid
            time.sleep(5)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            peak_rss = 0
            while time.monotonic() - t0 < seconds:
                time.sleep(1)
                peak_rss = max(peak_rss, status_kb(pid, "VmRSS"))
            cpu1, t1 = cpu_seconds(pid), time.monotonic()
            print(f"wall: {t1 - t0:.1f} s  cpu: {(cpu1 - cpu0) * 1000:.0f} ms "
                  f"({100 * (cpu1 - cpu0) / (t1 - t0):.3f} % of one core)")
            print(f"rss: {status_kb(pid, 'VmRSS')} kB (peak while idle {peak_rss} kB)  "
                  f"threads: {status_kb(pid, 'Threads')}")
        finally:
            c.close()


if __name__ == "__main__":
    main()
