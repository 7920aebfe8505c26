"""File transfer throughput between two velmora-cli copies on two hosts,
against a raw TCP copy (socat, 64 KiB buffers) of the same file between the
same hosts in the same run; then ten transfers at once.

    tests/support/vlns hosts 2 -- python3 bench/throughput.py --cli=build/cli/velmora-cli [--mib=1024]

Reports MiB/s for each, the ratio, and the peak resident memory (VmHWM) of
both copies.
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402

RAW_PORT = 40000


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def on_host(i, argv, **kw):
    return subprocess.Popen([os.environ["VLNS_SELF"], "exec", str(i), "--"] + argv, **kw)


def raw_copy(src, dst):
    rx = on_host(2, ["socat", "-u", "-b", "65536", f"TCP-LISTEN:{RAW_PORT},reuseaddr", f"OPEN:{dst},creat,trunc"])
    time.sleep(0.3)
    t0 = time.monotonic()
    tx = on_host(1, ["socat", "-u", "-b", "65536", f"OPEN:{src}", f"TCP:10.99.1.2:{RAW_PORT}"])
    tx.wait(600)
    rx.wait(600)
    return time.monotonic() - t0


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def finished(e):
    return e["event"] == "transfer" and e["state"] >= 2


def main():
    mib = 1024
    for a in sys.argv[1:]:
        if a.startswith("--mib="):
            mib = int(a.split("=", 1)[1])
    vlcli.require_private_netns(hosts=2)
    size = mib << 20
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        src = os.path.join(tmp, "big.bin")
        make_file(src, size)

        raw_s = raw_copy(src, os.path.join(tmp, "raw-copy.bin"))
        os.remove(os.path.join(tmp, "raw-copy.bin"))

        a = Copy(tmp, "alice", host=1)
        b = Copy(tmp, "bob", host=2, args=("--accept-files",))
        try:
            a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
            b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
            rss0 = (peak_kb(a.proc.pid), peak_kb(b.proc.pid))

            m = b.mark()
            t0 = time.monotonic()
            a.command(f"offer {b.id} {src}")
            i = b.wait_index(finished, timeout=600, since=m)
            vl_s = b.times[i] - t0
            done = b.events[i]
            assert done["state"] == 2, done
            with open(src, "rb") as f1, open(done["path"], "rb") as f2:
                same = hashlib.file_digest(f1, "sha256").digest() == hashlib.file_digest(f2, "sha256").digest()
            os.remove(done["path"])
            rss1 = (peak_kb(a.proc.pid), peak_kb(b.proc.pid))

            print(f"file: {mib} MiB")
            print(f"raw socat copy: {raw_s:.2f} s  {mib / raw_s:.0f} MiB/s")
            print(f"velmora:        {vl_s:.2f} s  {mib / vl_s:.0f} MiB/s  ({100 * raw_s / vl_s:.0f} % of raw)  "
                  f"same SHA-256: {same}")
            print(f"peak RSS before: sender {rss0[0]} kB, receiver {rss0[1]} kB; "
                  f"after: sender {rss1[0]} kB, receiver {rss1[1]} kB")

            # Ten at once, a tenth of the size each.
            part = size // 10
            names = []
            for k in range(10):
                p = os.path.join(tmp, f"part{k}.bin")
                make_file(p, part)
                names.append(p)
            ma, mb = a.mark(), b.mark()
            t0 = time.monotonic()
            for p in names:
                a.command(f"offer {b.id} {p}")
            ends = []
            fids = set()

            def ten_done(e, fids=fids):
                if finished(e):
                    fids.add(e["fid"])
                return len(fids) == 10
            i = b.wait_index(ten_done, timeout=600, since=mb)
            t_all = b.times[i] - t0
            a.wait_index(lambda e, s=set(): finished(e) and (s.add(e["fid"]) or len(s) == 10), timeout=600, since=ma)
            time.sleep(1.0)
            for c, since in ((a, ma), (b, mb)):
                evs = [(t, e) for t, e in zip(c.times[since:], c.events[since:]) if e["event"] == "transfer"]
                last_done = max(t for t, e in evs if e["state"] >= 2)
                ends.append(max(t for t, e in evs) - last_done)
                bad = [e for t, e in evs if e["state"] >= 2 and e["state"] != 2]
                assert not bad, bad
            rss2 = (peak_kb(a.proc.pid), peak_kb(b.proc.pid))
            print(f"ten at once:    {t_all:.2f} s  {mib / t_all:.0f} MiB/s total "
                  f"({100 * (mib / t_all) / (mib / vl_s):.0f} % of the single transfer)")
            print(f"transfer events after the last completion: sender {ends[0] * 1000:.0f} ms, "
                  f"receiver {ends[1] * 1000:.0f} ms")
            print(f"peak RSS after ten: sender {rss2[0]} kB, receiver {rss2[1]} kB")
        finally:
            a.close()
            b.close()


if __name__ == "__main__":
    main()
