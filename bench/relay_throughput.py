"""Relay file throughput: a file between two velmora-cli copies through the
relay service, against a plain curl upload and then download of the same
bytes through the same web server in the same run (curl with -H 'Expect:', so
that it does not wait for a "100 Continue"). Each size runs --runs times
(min and median reported); the ratio is relay throughput / curl's
upload-then-download throughput. Also reports the time from the "offer"
command to the first bytes uploaded.

Stacks: php (php -S, 4 workers), fpm (nginx + one php-fpm node, the
services/relay/deploy settings), fpm2 (nginx + two php-fpm nodes). The
database is SQLite, or PostgreSQL when run under tests/services/pgcluster.py.

    tests/support/vlns run -- python3 bench/relay_throughput.py --cli=build/cli/velmora-cli \
        [--mib=256,1024] [--runs=3] [--stacks=php,fpm] [--store=files|database]
    python3 tests/services/pgcluster.py --durable -- tests/support/vlns run -- \
        python3 bench/relay_throughput.py --cli=build/cli/velmora-cli --stacks=fpm,fpm2
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "services"))
import relaytest  # noqa: E402
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402

SINK = """<?php
// Stores the request body; the plain-HTTP yardstick for the relay.
$in = fopen('php://input', 'rb');
$out = fopen(__DIR__ . '/blob.bin', 'wb');
stream_copy_to_stream($in, $out);
fclose($out);
echo '{}';
"""
SOURCE = """<?php
header('Content-Type: application/octet-stream');
header('Content-Length: ' . filesize(__DIR__ . '/blob.bin'));
readfile(__DIR__ . '/blob.bin');
"""


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def start(stack, settings):
    if stack == "php":
        return relaytest.RelayServer(settings, workers=4)
    return relaytest.FpmServer(settings, nodes=2 if stack == "fpm2" else 1, children=8)


def curl_round(base, src, tmp, root):
    """Seconds for curl's upload and download of src through the server."""
    t0 = time.monotonic()
    subprocess.run(["curl", "-sS", "-H", "Expect:", "-o", "/dev/null", "-T", src, f"{base}/sink.php"], check=True)
    up_s = time.monotonic() - t0
    back = os.path.join(tmp, "back.bin")
    t0 = time.monotonic()
    subprocess.run(["curl", "-sS", "-o", back, f"{base}/source.php"], check=True)
    down_s = time.monotonic() - t0
    if os.path.getsize(back) != os.path.getsize(src):
        raise RuntimeError("curl's round trip lost bytes")
    os.remove(back)
    os.remove(os.path.join(root, "blob.bin"))
    return up_s, down_s


def relay_round(a, b, src):
    """Seconds from the offer to the received file, and from the offer to
    the first bytes the sender reports uploaded."""
    ma, mb = a.mark(), b.mark()
    t0 = time.monotonic()
    a.command(f"offer {b.id} {src}")
    i = b.wait_index(lambda e: e["event"] == "transfer" and e["state"] >= 2, timeout=1800, since=mb)
    total = b.times[i] - t0
    done = b.events[i]
    first = next((a.times[j] - t0 for j in range(ma, len(a.events))
                  if a.events[j]["event"] == "transfer" and a.events[j].get("done", 0) > 0), None)
    ok = done["state"] == 2 and sha256(done["path"]) == sha256(src)
    os.remove(done["path"])
    return total, first, ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", help="velmora-cli (default: from the build folder)")
    ap.add_argument("--mib", default="256,1024", help="file sizes in MiB (default 256,1024)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--stacks", default="php,fpm", help="php, fpm, fpm2 (default php,fpm)")
    ap.add_argument("--store", default="files", choices=("files", "database"), help="the service's file_store")
    ap.add_argument("--service", default="{}", help="more service settings, a JSON object (e.g. '{\"max_buffer\": 33554432}')")
    args, _ = ap.parse_known_args()
    if not 1 <= args.runs <= 10:
        sys.exit("--runs: 1 to 10")
    vlcli.require_private_netns()
    sizes = [int(m) for m in args.mib.split(",")]
    db = "PostgreSQL" if os.environ.get("VL_RELAY_PG") else "SQLite"
    print(f"database: {db}, file_store: {args.store}, runs: {args.runs}, settings: {args.service}")
    for stack in args.stacks.split(","):
        with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
            relay = start(stack, dict(json.loads(args.service), access_key="bench", file_store=args.store))
            try:
                for name, text in (("sink.php", SINK), ("source.php", SOURCE)):
                    with open(os.path.join(relay.root, name), "w") as f:
                        f.write(text)
                base = f"http://127.0.0.1:{relay.port}"
                cli_args = (f"--relay=127.0.0.1:{relay.port}", "--relay-key=bench", "--relay-group=bench")
                a = Copy(tmp, "alice", udp=50000, tcp=50001, args=cli_args)
                b = Copy(tmp, "bob", udp=50010, tcp=50011, args=cli_args + ("--accept-files",))
                try:
                    for me, other in ((a, b), (b, a)):
                        me.wait_peers(lambda t, o=other: o.id in t and t[o.id]["online"], timeout=30)
                    for mib in sizes:
                        src = os.path.join(tmp, "big.bin")
                        block = os.urandom(1 << 20)
                        with open(src, "wb") as f:
                            for _ in range(mib):
                                f.write(block)
                        curl, relay_s, firsts, ratios, same = [], [], [], [], True
                        for _ in range(args.runs):
                            up_s, down_s = curl_round(base, src, tmp, relay.root)
                            vl_s, first, ok = relay_round(a, b, src)
                            same = same and ok
                            curl.append(up_s + down_s)
                            relay_s.append(vl_s)
                            if first is not None:
                                firsts.append(first)
                            ratios.append((up_s + down_s) / vl_s)
                        os.remove(src)
                        print(f"{stack:5} {mib:5} MiB: curl up+down min {mib / max(curl):.0f} "
                              f"median {mib / statistics.median(curl):.0f} MiB/s; relay min {mib / max(relay_s):.0f} "
                              f"median {mib / statistics.median(relay_s):.0f} MiB/s; ratio min {min(ratios):.2f} "
                              f"median {statistics.median(ratios):.2f}; offer to first byte median "
                              f"{statistics.median(firsts) if firsts else float('nan'):.2f} s; same SHA-256: {same}",
                              flush=True)
                finally:
                    a.close()
                    b.close()
            finally:
                relay.close()


if __name__ == "__main__":
    main()
