"""Relay file throughput: a 256 MiB file between two velmora-cli copies
through the relay service under php -S, against a plain curl upload and
download of the same bytes to the same PHP server in the same run.

    tests/support/vlns run -- python3 bench/relay_throughput.py --cli=build/cli/velmora-cli [--mib=256]
"""

import hashlib
import os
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


def main():
    mib = 256
    for a in sys.argv[1:]:
        if a.startswith("--mib="):
            mib = int(a.split("=", 1)[1])
    vlcli.require_private_netns()
    size = mib << 20
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        src = os.path.join(tmp, "big.bin")
        block = os.urandom(1 << 20)
        with open(src, "wb") as f:
            for _ in range(mib):
                f.write(block)
        relay = relaytest.RelayServer({"access_key": "bench"}, workers=4)
        try:
            with open(os.path.join(relay.root, "sink.php"), "w") as f:
                f.write(SINK)
            with open(os.path.join(relay.root, "source.php"), "w") as f:
                f.write(SOURCE)
            base = f"http://127.0.0.1:{relay.port}"
            t0 = time.monotonic()
            subprocess.run(["curl", "-sS", "-o", "/dev/null", "-T", src, f"{base}/sink.php"], check=True)
            up_s = time.monotonic() - t0
            t0 = time.monotonic()
            back = os.path.join(tmp, "back.bin")
            subprocess.run(["curl", "-sS", "-o", back, f"{base}/source.php"], check=True)
            down_s = time.monotonic() - t0
            os.remove(back)
            os.remove(os.path.join(relay.root, "blob.bin"))

            args = (f"--relay=127.0.0.1:{relay.port}", "--relay-key=bench", "--relay-group=bench")
            a = Copy(tmp, "alice", udp=50000, tcp=50001, args=args)
            b = Copy(tmp, "bob", udp=50010, tcp=50011, args=args + ("--accept-files",))
            try:
                for me, other in ((a, b), (b, a)):
                    me.wait_peers(lambda t, o=other: o.id in t and t[o.id]["online"], timeout=30)
                m = b.mark()
                t0 = time.monotonic()
                a.command(f"offer {b.id} {src}")
                i = b.wait_index(lambda e: e["event"] == "transfer" and e["state"] >= 2, timeout=1800, since=m)
                vl_s = b.times[i] - t0
                done = b.events[i]
                same = done["state"] == 2 and sha256(done["path"]) == sha256(src)
            finally:
                a.close()
                b.close()
        finally:
            relay.close()
        print(f"file: {mib} MiB")
        print(f"curl upload {up_s:.2f} s ({mib / up_s:.0f} MiB/s), download {down_s:.2f} s ({mib / down_s:.0f} MiB/s); "
              f"one after the other {mib / (up_s + down_s):.0f} MiB/s")
        print(f"through the relay: {vl_s:.2f} s ({mib / vl_s:.1f} MiB/s), same SHA-256: {same}")


if __name__ == "__main__":
    main()
