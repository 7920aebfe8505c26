"""The desktop program against a bare Qt window, on an X server of its own
(Xvfb, started here inside the namespace; the xcb platform, as on a desktop):
1. start-up: time from starting a program until its main window is on
   screen, for `velmora` alone and for the bare Qt 6 main window that the
   bench builds (bench_bare_window), the two started in turn (the order
   turned every round), and the resident memory of every start after 5 s,
   each with nothing around; median and range of the rounds (--runs=5);
2. `velmora` with 20 velmora-cli peers around: resident memory after the
   idle time, then with 200 simulated peers announcing every 2 s (a bounded
   loop of datagrams inside the namespace): the longest run of the 50 ms
   poll timer's handler and the resident memory with 220 peers listed.

    tests/support/vlns run -- python3 bench/ui_bench.py --cli=build/cli/velmora-cli \
        --velmora=build/ui/velmora-probe --bare=build/bench/bench_bare_window [--seconds=60] [--runs=5]
"""

import atexit
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402


def arg(name, default=""):
    for a in sys.argv[1:]:
        if a.startswith(f"--{name}="):
            return a.split("=", 1)[1]
    return default


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Velmora:
    def __init__(self, root, velmora, name="desktop", bare=False):
        d = os.path.join(root, name)
        os.makedirs(os.path.join(d, "home"), exist_ok=True)
        cfg = os.path.join(d, "velmora.ini")
        vlcli.write_settings(cfg, "Desk", 50000, 50001, 0, os.path.join(d, "downloads"))
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=DISPLAY[0], VELMORA_BENCH_REPORT="1",
                   HOME=os.path.join(d, "home"),
                   XDG_CONFIG_HOME=os.path.join(d, "config"), XDG_DATA_HOME=os.path.join(d, "data"))
        self.t0 = time.monotonic()
        argv = [velmora] if bare else [velmora, f"--config={cfg}"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.shown_at = None
        self.longest_us = 0
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").strip()
            with self.cond:
                if line == "velmora: shown" and self.shown_at is None:
                    self.shown_at = time.monotonic()
                elif line.startswith("velmora: longest-poll-us "):
                    self.longest_us = int(line.split()[-1])
                self.cond.notify_all()

    def wait_shown(self, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: self.shown_at is not None, timeout)
        return self.shown_at

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def announce_loop(stop, count, interval):
    ids = [str(uuid.uuid4()) for _ in range(count)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    rounds = 0
    while not stop.is_set() and rounds < 1000:
        for i, pid in enumerate(ids):
            d = {"app": "velnet", "v": 1, "type": "announce", "id": pid, "name": f"Sim {i:03d}",
                 "host": f"sim{i:03d}", "status": i % 3, "tcp": 40000 + i, "reply": False}
            s.sendto(json.dumps(d).encode(), ("255.255.255.255", 50000))
        rounds += 1
        stop.wait(interval)
    s.close()


DISPLAY = [""]


def start_xvfb():
    """An Xvfb of this run's own; it picks a free display number itself."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise SystemExit("Xvfb did not start")
    DISPLAY[0] = ":" + number
    return proc


def start_once(tmp, program, bare, i):
    """Time to the window on screen, and the resident memory after 5 s."""
    v = Velmora(tmp, program, name=f"start{'bare' if bare else ''}{i}", bare=bare)
    try:
        shown = v.wait_shown()
        if shown is None:
            raise SystemExit(f"{program} did not report its window")
        time.sleep(5)
        return (shown - v.t0) * 1000, rss_kb(v.proc.pid)
    finally:
        v.close()


def spread(values, fmt="{:.0f}"):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def main():
    vlcli.require_private_netns()
    velmora = os.path.abspath(arg("velmora"))
    bare = os.path.abspath(arg("bare", os.path.join(os.path.dirname(velmora), "..", "bench",
                                                    "bench_bare_window")))
    seconds = int(arg("seconds", "60"))
    runs = max(1, int(arg("runs", "5")))
    xvfb = start_xvfb()
    atexit.register(lambda: (xvfb.terminate(), xvfb.wait()))
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        got = {"bare": [], "velmora": []}
        for i in range(runs):
            order = ("bare", "velmora") if i % 2 == 0 else ("velmora", "bare")
            for name in order:
                got[name].append(start_once(tmp, bare if name == "bare" else velmora, name == "bare", i))
        ms = {k: [t for t, _ in v] for k, v in got.items()}
        mb = {k: [r / 1024 for _, r in v] for k, v in got.items()}
        t_ratio = [x / y for x, y in zip(ms["velmora"], ms["bare"])]
        m_ratio = [x / y for x, y in zip(mb["velmora"], mb["bare"])]
        print(f"Xvfb {DISPLAY[0]}, {runs} rounds, interleaved; median (range)")
        print(f"window on screen: velmora {spread(ms['velmora'])} ms, bare Qt window {spread(ms['bare'])} ms; "
              f"per round {spread(t_ratio, '{:.2f}')} x (aim 1.5)")
        print(f"resident after 5 s, nothing around: velmora {spread(mb['velmora'], '{:.1f}')} MB, bare Qt window "
              f"{spread(mb['bare'], '{:.1f}')} MB; per round {spread(m_ratio, '{:.2f}')} x (aim 1.3)")
        bare_rss = statistics.median(r for _, r in got["bare"])
        peers = []
        try:
            for i in range(20):
                peers.append(Copy(tmp, f"peer{i:02d}", udp=50000, tcp=51000 + 25 * i))
            v = Velmora(tmp, velmora)
            try:
                shown = v.wait_shown()
                if shown is None:
                    raise SystemExit("velmora did not report its window")
                print(f"start-up to main window shown: {(shown - v.t0) * 1000:.0f} ms (20 peers around)")
                time.sleep(seconds)
                print(f"resident memory after {seconds} s idle with 20 peers: {rss_kb(v.proc.pid) / 1024:.1f} MB; "
                      f"longest poll so far {v.longest_us / 1000:.2f} ms")
                before = v.longest_us
                stop = threading.Event()
                t = threading.Thread(target=announce_loop, args=(stop, 200, 2.0))
                t.start()
                time.sleep(seconds)
                stop.set()
                t.join()
                time.sleep(1.5)
                rss220 = rss_kb(v.proc.pid)
                print(f"200 more peers announcing every 2 s for {seconds} s: longest poll-timer handler "
                      f"{v.longest_us / 1000:.2f} ms (before: {before / 1000:.2f} ms); "
                      f"resident memory {rss220 / 1024:.1f} MB ({rss220 / bare_rss:.2f} x the bare window)")
            finally:
                v.close()
        finally:
            for c in peers:
                c.close()


if __name__ == "__main__":
    main()
