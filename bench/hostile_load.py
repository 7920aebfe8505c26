"""Memory and threads of one velmora-cli under hostile TCP load.

Two loads, each on a fresh copy alone in a private namespace:

- prefixes: N connections (default 1000) that each send only a 4-byte length
  prefix announcing 4 MiB and then nothing;
- idle: M connections (default 4000) that send nothing at all;
- forged: F announce datagrams (default 16500), each with an id of its own,
  from 50 loopback source addresses, each naming a TCP port of this script
  where the reachability checks they cause are counted.

The connections come from 200 loopback source addresses (127.0.1.1 to
127.0.1.200), so a per-address limit alone cannot absorb them. For each load
the copy's resident memory (VmRSS), its peak (VmHWM) and its thread count are
read from /proc once the load has settled, and again 3 s after the
connections were closed.

    tests/support/vlns run -- python3 bench/hostile_load.py --cli=build/cli/velmora-cli \
        [--prefixes=1000] [--idle=4000] [--forged=16500]

The prefix load makes a copy without a bound allocate up to 4 MiB per
connection; the script refuses to start it when the machine has less than
that times N plus 2 GiB available.
"""

import json
import os
import resource
import select
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402
from vlcli import proc_status_kb as status_kb  # noqa: E402

SOURCES = 200


def mem_available_kb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def open_batch(port, first, count, payload, limit):
    """Opens count connections at once (non-blocking) and sends payload on
    each as it connects; gives up on those not connected within limit s."""
    socks, pending = [], {}
    poller = select.poll()
    for i in range(first, first + count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((f"127.0.1.{1 + i % SOURCES}", 0))
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
        pending[s.fileno()] = s
        poller.register(s, select.POLLOUT)
    end = time.monotonic() + limit
    connected = 0
    while pending and time.monotonic() < end:
        for fd, _ in poller.poll(200):
            s = pending.pop(fd)
            poller.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected += 1
                if payload:
                    try:
                        s.send(payload)
                    except OSError:
                        pass  # closed at once by a copy that is over its limit
    return socks, connected


def open_connections(port, count, payload, batch=16):
    """Batches no larger than the listen backlog, 10 ms apart, so that the
    kernel's accept queue does not overflow and every connection reaches
    the program."""
    socks, connected = [], 0
    for first in range(0, count, batch):
        s, n = open_batch(port, first, min(batch, count - first), payload, 10.0)
        socks += s
        connected += n
        time.sleep(0.01)
    return socks, connected


def settle(pid, seconds=3.0):
    """Waits until memory and threads stop changing (at most 20 s)."""
    last, stable_since, end = None, time.monotonic(), time.monotonic() + 20
    while time.monotonic() < end:
        now = (status_kb(pid, "VmRSS") // 1024, status_kb(pid, "Threads"))
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= seconds:
            break
        time.sleep(0.2)


def run(tmp, name, count, payload):
    c = Copy(tmp, name)
    try:
        pid = c.proc.pid
        base = status_kb(pid, "VmRSS")
        t0 = time.monotonic()
        socks, connected = open_connections(c.tcp, count, payload)
        opened = time.monotonic() - t0
        settle(pid)
        rss, hwm, threads = status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM"), status_kb(pid, "Threads")
        for s in socks:
            s.close()
        time.sleep(3)
        after = status_kb(pid, "VmRSS")
        after_threads = status_kb(pid, "Threads")
        # Readers beyond the 8 kept end after 10 s without work.
        time.sleep(9)
        later_threads = status_kb(pid, "Threads")
        print(f"{name}: {connected} of {count} connections made in {opened:.1f} s; rss {base / 1024:.1f} MB before, "
              f"{rss / 1024:.1f} MB under load (peak {hwm / 1024:.1f} MB), {threads} threads; "
              f"3 s after closing: {after / 1024:.1f} MB, {after_threads} threads; "
              f"12 s after: {status_kb(pid, 'VmRSS') / 1024:.1f} MB, {later_threads} threads", flush=True)
        # The engine still works afterwards.
        assert c.proc.poll() is None, "the copy ended under the load"
    finally:
        c.close()


def run_forged(tmp, count):
    c = Copy(tmp, "forged")
    try:
        pid = c.proc.pid
        base = status_kb(pid, "VmRSS")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", 0))
        listener.listen(512)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        checks = 0
        senders = []
        for i in range(50):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((f"127.0.2.{1 + i}", 0))
            senders.append(u)

        def accept_all():
            nonlocal checks
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                checks += 1
                conn.close()

        t0 = time.monotonic()
        for i in range(count):
            d = {"app": "velnet", "v": 1, "type": "announce", "id": f"{i:08x}-0000-4000-8000-000000000000",
                 "name": f"forged {i}", "host": "x", "status": 0, "tcp": port, "reply": False}
            senders[i % len(senders)].sendto(json.dumps(d).encode(), ("127.0.0.1", c.udp))
            if i % 64 == 63:
                time.sleep(0.002)
                accept_all()
        sent = time.monotonic() - t0
        while time.monotonic() - t0 < 10:
            accept_all()
            time.sleep(0.05)
        rss = status_kb(pid, "VmRSS")
        table = len(c.peers(timeout=60))
        print(f"forged: {count} announces in {sent:.1f} s; rss {base / 1024:.1f} MB before, "
              f"{rss / 1024:.1f} MB after 10 s; {table} peers listed; {checks} reachability "
              f"connections in 10 s", flush=True)
        for u in senders:
            u.close()
        listener.close()
    finally:
        c.close()


def main():
    prefixes, idle, forged = 1000, 4000, 16500
    for a in sys.argv[1:]:
        if a.startswith("--prefixes="):
            prefixes = int(a.split("=", 1)[1])
        elif a.startswith("--idle="):
            idle = int(a.split("=", 1)[1])
        elif a.startswith("--forged="):
            forged = int(a.split("=", 1)[1])
    vlcli.require_private_netns()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = max(prefixes, idle) + 200
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        if prefixes:
            need_kb = prefixes * 4096 + 2 * 1024 * 1024
            if mem_available_kb() < need_kb:
                sys.exit(f"not enough memory available for {prefixes} prefixes "
                         f"({mem_available_kb() // 1024} MB, need {need_kb // 1024} MB)")
            run(tmp, "prefixes", prefixes, struct.pack(">I", 4194304))
        if idle:
            run(tmp, "idle", idle, b"")
        if forged:
            run_forged(tmp, forged)


if __name__ == "__main__":
    main()
