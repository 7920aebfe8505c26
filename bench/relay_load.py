"""Load on the relay service: N simulated copies (threads, each with its own
kept-open http.client connection, id and secret) poll every 2 s against
`php -S` on 127.0.0.1 for a while; about every fifth poll a copy also sends a
message to another copy. Reports poll times (median, p90, p99, max), the
messages delivered and the CPU used by the php processes (from /proc). A
poll's time ends when its answer's bytes are read; decoding the JSON is left
out of it.
--stack=fpm runs it on nginx + php-fpm; under tests/services/pgcluster.py
the database is PostgreSQL.

Only inside the test namespaces:
    tests/support/vlns run -- python3 bench/relay_load.py [--seconds 60] [--copies 1000] [--stack fpm]
    python3 tests/services/pgcluster.py --durable -- tests/support/vlns run -- \
        python3 bench/relay_load.py --stack fpm --copies 1000
"""

import argparse
import os
import random
import resource
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "services"))
from relaytest import Client, FpmServer, RelayServer, php_available  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of pid and of its living children, plus what its ended
    children left in its own counters."""
    def stat(p):
        with open("/proc/%d/stat" % p) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), [int(x) for x in fields[11:15]]  # ppid; utime stime cutime cstime
    _, (ut, st, cut, cst) = stat(pid)
    total = ut + st + cut + cst
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != pid:
            try:
                ppid, (ut, st, _, _) = stat(int(name))
            except (OSError, IndexError, ValueError):
                continue
            if ppid == pid:
                total += ut + st
    return total / TICKS


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60.0, help="how long the copies poll (default 60)")
    ap.add_argument("--copies", type=int, default=100, help="simulated copies (default 100)")
    ap.add_argument("--interval", type=float, default=2.0, help="seconds between polls of one copy (default 2)")
    ap.add_argument("--workers", type=int, default=8, help="PHP_CLI_SERVER_WORKERS or php-fpm children (default 8)")
    ap.add_argument("--stack", default="php", choices=("php", "fpm"), help="php -S or nginx + php-fpm")
    args = ap.parse_args()
    if os.environ.get("VLNS") != "1":
        sys.exit("relay_load.py runs only inside the test namespaces: tests/support/vlns run -- python3 %s"
                 % sys.argv[0])
    if not 1 <= args.copies <= 1000 or not 0 < args.seconds <= 3600 or args.interval < 0.1:
        sys.exit("relay_load.py: --copies 1..1000, --seconds up to 3600, --interval at least 0.1")
    why = php_available()
    if why:
        sys.exit("relay_load.py: " + why)

    key = "bench-key"
    # One kept-open connection per copy.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * args.copies + 256)), hard))
    if args.stack == "fpm":
        server = FpmServer({"access_key": key}, nodes=1, children=args.workers)
        pids = server.pids()
    else:
        server = RelayServer({"access_key": key}, workers=args.workers)
        pids = [server.proc.pid]
    db = "PostgreSQL" if os.environ.get("VL_RELAY_PG") else "SQLite"
    if os.environ.get("VL_RELAY_PG_PID"):
        pids.append(int(os.environ["VL_RELAY_PG_PID"]))
    try:
        clients = [Client(server.port, key=key) for _ in range(args.copies)]
        ids = [c.id for c in clients]
        lock = threading.Lock()
        poll_ms, send_ms = [], []
        stats = {"errors": 0, "delivered": 0, "sent": 0, "peers": 0}
        cpu0 = sum(cpu_seconds(p) for p in pids)
        start = time.monotonic()
        stop_at = start + args.seconds

        def copy(n, c):
            rnd = random.Random(n)
            last_seq = 0
            next_at = start + rnd.uniform(0, args.interval)
            while True:
                now = time.monotonic()
                if next_at >= stop_at:
                    break
                if next_at > now:
                    time.sleep(next_at - now)
                next_at += args.interval
                # The timer covers the request and reading the answer's bytes;
                # decoding the JSON (in Python, under its global lock, which
                # a thousand threads share) comes after it.
                t0 = time.perf_counter()
                try:
                    a = c.poll(name="copy %d" % n, host="host%d" % n, group="bench", ack=last_seq)
                    ok = a.status == 200
                except Exception:
                    ok, a = False, None
                dt = (time.perf_counter() - t0) * 1000
                body = None
                if ok:
                    try:
                        body = a.json
                    except ValueError:
                        ok = False
                got = 0
                if ok:
                    for m in body["msgs"]:
                        last_seq = max(last_seq, m["seq"])
                        got += 1
                sent_ms = None
                if rnd.random() < 0.2:
                    t1 = time.perf_counter()
                    try:
                        s = c.send(rnd.choice(ids), {"type": "msg", "id": "m%d" % rnd.getrandbits(32),
                                                      "text": "hello " * 10})
                        sent_ok = s.status == 200
                    except Exception:
                        sent_ok = False
                    sent_ms = (time.perf_counter() - t1) * 1000
                with lock:
                    poll_ms.append(dt)
                    stats["errors"] += (not ok)
                    stats["delivered"] += got
                    if ok:
                        stats["peers"] += len(body["peers"])
                    if sent_ms is not None:
                        send_ms.append(sent_ms)
                        stats["sent"] += 1
                        stats["errors"] += (not sent_ok)
            c.close()

        threads = [threading.Thread(target=copy, args=(n, c), daemon=True) for n, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(args.seconds + 60)
        wall = time.monotonic() - start
        cpu = sum(cpu_seconds(p) for p in pids) - cpu0
        db_size = sum(os.path.getsize(server.db_path + s) for s in ("", "-wal")
                      if server.db_path and os.path.exists(server.db_path + s))
    finally:
        server.close()

    polls = len(poll_ms)
    print("relay load: %d copies, one poll every %.1f s each, %.0f s, %s with %d workers, %s"
          % (args.copies, args.interval, wall, "php -S" if args.stack == "php" else "nginx + php-fpm",
             args.workers, db))
    print("  polls %d (%.1f/s), sends %d, errors %d, messages delivered %d, peers listed per poll %.1f"
          % (polls, polls / wall, stats["sent"], stats["errors"], stats["delivered"],
             stats["peers"] / max(1, polls - stats["errors"])))
    if poll_ms:
        print("  poll ms: median %.2f, p90 %.2f, p99 %.2f, max %.2f"
              % (statistics.median(poll_ms), percentile(poll_ms, 0.9), percentile(poll_ms, 0.99), max(poll_ms)))
    if send_ms:
        print("  send ms: median %.2f, p99 %.2f" % (statistics.median(send_ms), percentile(send_ms, 0.99)))
    print("  service CPU (php%s%s) %.2f s in %.0f s (%.1f %% of one core), %.2f ms per request; database file %.0f KiB"
          % (", nginx" if args.stack == "fpm" else "", ", postgres" if os.environ.get("VL_RELAY_PG_PID") else "", cpu, wall, 100 * cpu / wall,
             1000 * cpu / max(1, polls + len(send_ms)), db_size / 1024))
    return 1 if stats["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
