"""The desktop program under load, offscreen:
1. start-up: time from starting `velmora` until its main window is on screen,
   with 20 velmora-cli peers around, and resident memory after 60 s idle;
2. 200 simulated peers announcing every 2 s for 60 s (a bounded loop of
   datagrams inside the namespace): the longest run of the 50 ms poll
   timer's handler.

    tests/support/vlns run -- python3 bench/ui_bench.py --cli=build/cli/velmora-cli --velmora=build/ui/velmora [--seconds=60]
"""

import json
import os
import socket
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
    def __init__(self, root, velmora):
        d = os.path.join(root, "desktop")
        os.makedirs(os.path.join(d, "home"), exist_ok=True)
        cfg = os.path.join(d, "velmora.ini")
        vlcli.write_settings(cfg, "Desk", 50000, 50001, 0, os.path.join(d, "downloads"))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", VELMORA_BENCH_REPORT="1", HOME=os.path.join(d, "home"),
                   XDG_CONFIG_HOME=os.path.join(d, "config"), XDG_DATA_HOME=os.path.join(d, "data"))
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen([velmora, f"--config={cfg}"], stdin=subprocess.DEVNULL,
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


def main():
    vlcli.require_private_netns()
    velmora = os.path.abspath(arg("velmora"))
    seconds = int(arg("seconds", "60"))
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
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
                print(f"200 more peers announcing every 2 s for {seconds} s: longest poll-timer handler "
                      f"{v.longest_us / 1000:.2f} ms (before: {before / 1000:.2f} ms); "
                      f"resident memory {rss_kb(v.proc.pid) / 1024:.1f} MB")
            finally:
                v.close()
        finally:
            for c in peers:
                c.close()


if __name__ == "__main__":
    main()
