"""File transfer throughput between two velmora-cli copies on two hosts,
against bare C copies of the same file between the same hosts in the same
run (bench/c/bare_copy.c, built here with cc): one that fills each 64 KiB
read before sending it, one that sends with sendfile; both receive by
filling 64 KiB buffers. The C copies' clock starts once both ends run (the
receiver listens and the sender has opened the file); Velmora's copies run
throughout. Rounds alternate the three, the order turned every round; the
ratios are taken round by round. Then ten transfers at once.

    tests/support/vlns hosts 2 -- python3 bench/throughput.py --cli=build/cli/velmora-cli [--mib=1024] [--rounds=3] [--tls]

The copies run without keys, so their link is plain TCP like the C
copies'; --tls gives them keys (TLS 1.3) to see what encryption costs.

Reports MiB/s for each, the ratios (median and range), and the peak resident
memory (VmHWM) of both copies.
"""

import hashlib
import os
import statistics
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


def build_bare(tmp):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "c", "bare_copy.c")
    program = os.path.join(tmp, "bare_copy")
    subprocess.run(["cc", "-O2", "-o", program, source], check=True)
    return program


def bare_copy(program, src, dst, mode):
    rx = on_host(2, [program, "recv", str(RAW_PORT), dst], stdout=subprocess.PIPE)
    tx = on_host(1, [program, "send", "10.99.1.2", str(RAW_PORT), src, mode],
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert rx.stdout.readline().strip() == b"ready"
    assert tx.stdout.readline().strip() == b"ready"
    t0 = time.monotonic()
    tx.stdin.write(b"go\n")
    tx.stdin.flush()
    assert rx.stdout.readline().strip() == b"done"
    took = time.monotonic() - t0
    assert tx.wait(600) == 0 and rx.wait(600) == 0
    assert os.path.getsize(dst) == os.path.getsize(src)
    os.remove(dst)
    return took


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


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
    rounds = 3
    # Plain by default, like the C copies; --tls gives the copies keys.
    tls = False
    for a in sys.argv[1:]:
        if a.startswith("--mib="):
            mib = int(a.split("=", 1)[1])
        elif a.startswith("--rounds="):
            rounds = max(1, int(a.split("=", 1)[1]))
        elif a == "--tls":
            tls = True
    vlcli.require_private_netns(hosts=2)
    size = mib << 20
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        src = os.path.join(tmp, "big.bin")
        make_file(src, size)

        bare = build_bare(tmp)

        a = Copy(tmp, "alice", host=1, key=tls)
        b = Copy(tmp, "bob", host=2, args=("--accept-files",), key=tls)
        try:
            a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
            b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
            print(f"link encrypted (TLS): {a.peers()[b.id].get('encrypted')}")
            rss0 = (peak_kb(a.proc.pid), peak_kb(b.proc.pid))
            same = True

            def velmora():
                nonlocal same
                m = b.mark()
                t0 = time.monotonic()
                a.command(f"offer {b.id} {src}")
                i = b.wait_index(finished, timeout=600, since=m)
                took = b.times[i] - t0
                done = b.events[i]
                assert done["state"] == 2, done
                with open(src, "rb") as f1, open(done["path"], "rb") as f2:
                    same = same and (hashlib.file_digest(f1, "sha256").digest() ==
                                     hashlib.file_digest(f2, "sha256").digest())
                os.remove(done["path"])
                return took

            dst = os.path.join(tmp, "bare-copy.bin")
            cases = {
                "C copy, 64 KiB": lambda: bare_copy(bare, src, dst, "copy"),
                "C sendfile": lambda: bare_copy(bare, src, dst, "sendfile"),
                "velmora": velmora,
            }
            secs = {name: [] for name in cases}
            for rnd in range(rounds):
                order = list(cases) if rnd % 2 == 0 else list(reversed(list(cases)))
                for name in order:
                    secs[name].append(cases[name]())
            rss1 = (peak_kb(a.proc.pid), peak_kb(b.proc.pid))

            print(f"file: {mib} MiB, {rounds} rounds, interleaved")
            for name, ts in secs.items():
                rates = [mib / t for t in ts]
                ratio = [secs["C copy, 64 KiB"][k] / t for k, t in enumerate(ts)]
                print(f"{name:16s} {spread(rates)} MiB/s   of the C copy: {spread(ratio)}")
            print(f"velmora same SHA-256 every round: {same}")
            vl_s = statistics.median(secs["velmora"])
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
