"""A hostile local network against one velmora-cli: connections that announce
a large frame and send nothing more, thousands of idle connections, a sender
that trickles a byte now and then, connections beyond the descriptor limit,
and thousands of announces with made-up ids. Each test asserts the measured
figure (memory, threads, time, CPU, connections) as a bound that the old
behaviour broke by far. Run under tests/support/vlns run.

The hostile connections come from many loopback source addresses
(127.0.1.x), as several machines would, so the per-address limit alone does
not hide what the total one does."""

import json
import os
import resource
import select
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

import vlcli
from vlcli import Copy, cpu_seconds
from vlcli import proc_status_kb as status_kb

SOURCES = 200


def sanitized():
    """A sanitizer build: its shadow memory makes resident sizes meaningless."""
    with open(vlcli.cli_path(), "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def connect_many(port, count, payload=b"", sources=SOURCES):
    """count connections, in batches no larger than the listen backlog so
    that each reaches the program; payload is sent on each as it connects.
    The sockets stay open until the caller closes them."""
    socks = []
    for first in range(0, count, 16):
        batch, pending = [], {}
        poller = select.poll()
        for i in range(first, min(first + 16, count)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind((f"127.0.1.{1 + i % sources}", 0))
            s.connect_ex(("127.0.0.1", port))
            batch.append(s)
            pending[s.fileno()] = s
            poller.register(s, select.POLLOUT)
        end = time.monotonic() + 10
        while pending and time.monotonic() < end:
            for fd, _ in poller.poll(200):
                s = pending.pop(fd)
                poller.unregister(fd)
                if payload and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    try:
                        s.send(payload)
                    except OSError:
                        pass  # closed at once: over the limit
        socks += batch
        time.sleep(0.005)
    return socks


def close_all(socks):
    for s in socks:
        s.close()


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def settled(read, timeout=10, quiet=0.5):
    """Waits until read() has not changed for quiet seconds (a count that
    the load drives up has stopped growing); returns its last value."""
    end = time.monotonic() + timeout
    last, since = read(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def frame(obj):
    data = json.dumps(obj).encode()
    return struct.pack(">I", len(data)) + data


class Hostile(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 5000:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 5000), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def start(self, name, limits=None, nofile=None):
        """One copy; limits goes to VELMORA_LIMITS, nofile is its descriptor limit."""
        old_env = os.environ.get("VELMORA_LIMITS")
        old_nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
        try:
            if limits:
                os.environ["VELMORA_LIMITS"] = limits
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, old_nofile[1]))
            c = Copy(self.tmp, name)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, old_nofile)
            if old_env is None:
                os.environ.pop("VELMORA_LIMITS", None)
            else:
                os.environ["VELMORA_LIMITS"] = old_env
        self.addCleanup(c.close)
        return c

    def assert_still_serves(self, c):
        """A well-formed message still gets through."""
        mark = c.mark()
        with socket.create_connection(("127.0.0.1", c.tcp), timeout=5) as s:
            s.sendall(frame({"type": "msg", "from": "99999999-9999-9999-9999-999999999999",
                             "name": "Zed", "tcp": 1, "text": "still there?"}))
        c.wait_event(lambda e: e["event"] == "message" and e.get("text") == "still there?", since=mark)

    def test_length_prefixes_cost_what_arrived(self):
        # The connection limits are raised, so every prefix gets its reader
        # and only the frame buffer is under test.
        c = self.start("prefixes", limits="connections=2000,per-address=2000")
        # Under a sanitizer a thousand threads cost far more than their
        # buffers, and memory cannot be judged: fewer, and no bound.
        asan = sanitized()
        count = 200 if asan else 1000
        base = status_kb(c.proc.pid, "VmRSS")
        socks = connect_many(c.tcp, count, struct.pack(">I", 4194304))
        self.addCleanup(close_all, socks)
        self.assertTrue(wait_for(lambda: status_kb(c.proc.pid, "Threads") >= count, 20),
                        f"threads: {status_kb(c.proc.pid, 'Threads')}")
        # What the readers hold once they have taken what arrived.
        rss = settled(lambda: status_kb(c.proc.pid, "VmRSS"))
        # Announced: 1000 x 4 MiB. Without the bound this was 4 GB.
        if not asan:
            self.assertLess(rss, 64 * 1024, f"resident {rss} kB (at start {base} kB)")
        close_all(socks)
        self.assert_still_serves(c)

    def test_connection_threads_are_capped(self):
        c = self.start("idle")
        pid = c.proc.pid
        def count():
            return status_kb(pid, "Threads")

        base = settled(count)  # the program's own threads are all up
        # One sender: its own limit.
        socks = connect_many(c.tcp, 100, sources=1)
        self.assertLessEqual(settled(count), base + 32)
        close_all(socks)
        # Many senders: the total limit.
        socks = connect_many(c.tcp, 4000)
        self.addCleanup(close_all, socks)
        self.assertTrue(wait_for(lambda: count() >= base + 200, 10),
                        f"the load did not arrive: {count()} threads")
        threads = settled(count)
        self.assertGreaterEqual(threads, base + 200, "the load did not arrive")
        self.assertLessEqual(threads, base + 256)
        close_all(socks)
        # The readers that are not kept (8 are) end after 10 s without work.
        self.assertTrue(wait_for(lambda: status_kb(pid, "Threads") <= base + 8, 20),
                        f"threads: {status_kb(pid, 'Threads')}")
        self.assert_still_serves(c)

    def test_trickled_frame_is_cut_off_at_the_deadline(self):
        c = self.start("slow", limits="frame-deadline-ms=2000")
        s = socket.create_connection(("127.0.0.1", c.tcp), timeout=5)
        self.addCleanup(s.close)
        t0 = time.monotonic()
        s.sendall(struct.pack(">I", 100))
        closed = None
        # One byte every 0.2 s: far inside the 30 s per wait, never a frame.
        for _ in range(50):
            time.sleep(0.2)
            try:
                s.sendall(b" ")
            except OSError:
                closed = time.monotonic() - t0
                break
            r, _, _ = select.select([s], [], [], 0)
            if r:
                try:
                    gone = s.recv(1) == b""
                except OSError:
                    gone = True
                if gone:
                    closed = time.monotonic() - t0
                    break
        self.assertIsNotNone(closed, "the trickling connection was still open after 10 s")
        self.assertGreaterEqual(closed, 1.8)
        self.assertLess(closed, 4.0)

    def test_failed_accepts_do_not_spin(self):
        # 48 descriptors: the idle connections below use them up, after which
        # every accept fails while the listener stays readable.
        c = self.start("fds", nofile=48)
        socks = connect_many(c.tcp, 80, sources=80)
        self.addCleanup(close_all, socks)
        time.sleep(1)
        cpu0, t0 = cpu_seconds(c.proc.pid), time.monotonic()
        time.sleep(3)
        used = (cpu_seconds(c.proc.pid) - cpu0) / (time.monotonic() - t0)
        # A spinning acceptor uses a whole core (1.0).
        self.assertLess(used, 0.2, f"{used:.2f} of a core with accepts failing")

    def test_forged_announces_keep_table_and_checks_bounded(self):
        c = self.start("forged")
        # Every forged peer claims this port at its (loopback) source address,
        # so each reachability check it causes arrives here.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", 0))
        listener.listen(512)
        port = listener.getsockname()[1]
        checks = []
        stop = threading.Event()

        def count():
            listener.settimeout(0.2)
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                checks.append(time.monotonic())
                conn.close()
        counter = threading.Thread(target=count, daemon=True)
        counter.start()
        self.addCleanup(counter.join, 5)
        self.addCleanup(stop.set)

        senders = []
        for i in range(50):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((f"127.0.2.{1 + i}", 0))
            senders.append(u)
            self.addCleanup(u.close)
        t0 = time.monotonic()
        for i in range(16500):
            d = {"app": "velnet", "v": 1, "type": "announce", "id": f"{i:08x}-0000-4000-8000-000000000000",
                 "name": f"forged {i}", "host": "x", "status": 0, "tcp": port, "reply": False}
            senders[i % len(senders)].sendto(json.dumps(d).encode(), ("127.0.0.1", c.udp))
            if i % 64 == 63:
                time.sleep(0.002)  # keep within the receiver's socket buffer
        time.sleep(2)
        made, elapsed = len(checks), time.monotonic() - t0
        table = c.peers(timeout=30)
        self.assertEqual(len(table), 4096)
        rss = status_kb(c.proc.pid, "VmRSS")
        if not sanitized():
            self.assertLess(rss, 64 * 1024, f"resident {rss} kB with the table full")
        # At most 32 checks a second (plus the first second's 32): without the
        # bound this was 16 every 50 ms tick, 320 a second.
        self.assertGreater(made, 0)
        self.assertLessEqual(made, 32 + 32 * elapsed, f"{made} checks in {elapsed:.1f} s")


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
