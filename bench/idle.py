"""Idle cost of one velmora-cli copy: CPU time over 60 s and resident memory.

Starts one copy alone in a private namespace, lets it settle for 5 s, then
reads its CPU time, memory and wake-ups (voluntary context switches of its
threads: each return from a wait is one) from /proc over the next 60 s:

    tests/support/vlns run -- python3 bench/idle.py --cli=build/cli/velmora-cli [--seconds=60]

With --relay the copy first has a relay session on a local `php -S`
service: it starts the relay, a client of the service sends it a message
through the relay, and the figures are then read with the relay still on.
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy, cpu_seconds  # noqa: E402
from vlcli import proc_status_kb as status_kb  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "services"))


def wakeups(pid):
    """Voluntary context switches per thread (id and name), all threads of pid."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                counts[tid] = (counts[tid], f.read().strip())
        except OSError:
            pass  # the thread ended
    return counts


def main():
    seconds = 60
    for a in sys.argv[1:]:
        if a.startswith("--seconds="):
            seconds = int(a.split("=", 1)[1])
    vlcli.require_private_netns()
    relay = None
    if "--relay" in sys.argv[1:]:
        import relaytest  # noqa: E402
        why = relaytest.php_available()
        if why:
            sys.exit("idle.py --relay: " + why)
        # 8 workers: php -S holds one waiting poll per 8, so the copy's polls
        # are held as on a real relay.
        relay = relaytest.RelayServer({"access_key": "bench-key"}, workers=8)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        args = [f"--relay=127.0.0.1:{relay.port}", "--relay-key=bench-key"] if relay else []
        c = Copy(tmp, "idle", args=args)
        try:
            pid = c.proc.pid
            if relay:
                c.wait_event(lambda e: e["event"] == "relay-status" and e.get("text") == "Connected", 15)
                sender = relaytest.Client(relay.port, key="bench-key")
                sender.poll(name="sender")
                sender.send(c.id, {"type": "msg", "id": "m1", "from": sender.id, "text": "through the relay"})
                c.wait_event(lambda e: e["event"] == "message" and e.get("text") == "through the relay", 15)
                sender.close()
                print("relay session: connected, one message received through the relay")
            time.sleep(5)
            cpu0, t0, woken0 = cpu_seconds(pid), time.monotonic(), wakeups(pid)
            peak_rss = 0
            while time.monotonic() - t0 < seconds:
                time.sleep(1)
                peak_rss = max(peak_rss, status_kb(pid, "VmRSS"))
            cpu1, t1, woken1 = cpu_seconds(pid), time.monotonic(), wakeups(pid)
            print(f"wall: {t1 - t0:.1f} s  cpu: {(cpu1 - cpu0) * 1000:.0f} ms "
                  f"({100 * (cpu1 - cpu0) / (t1 - t0):.3f} % of one core)")
            print(f"rss: {status_kb(pid, 'VmRSS')} kB (peak while idle {peak_rss} kB)  "
                  f"threads: {status_kb(pid, 'Threads')}")
            per_thread = sorted(((woken1[t][0] - woken0.get(t, (0, ""))[0], t, woken1[t][1])
                                 for t in woken1), reverse=True)
            print(f"wake-ups: {sum(n for n, _, _ in per_thread) / (t1 - t0):.1f}/s in all; per thread: "
                  + ", ".join(f"{name or tid} {n / (t1 - t0):.1f}" for n, tid, name in per_thread))
        finally:
            c.close()
            if relay:
                relay.close()


if __name__ == "__main__":
    main()
