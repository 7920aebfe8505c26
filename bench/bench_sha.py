#!/usr/bin/env python3
"""FileSha256Hex of a 1 GiB file against sha256sum: wall time and peak RSS.

    python3 bench/bench_sha.py --bin=build/bench/bench_sha [--size-mib=1024] [--runs=3]

Needs GNU time (/usr/bin/time) for the peak RSS. The file is written once to a temporary folder (random bytes, so no file
system can shortcut it) and read from the page cache by every run; the first
run of each tool warms the cache and is not counted. Touches no network.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def run(cmd, scratch):
    """Runs cmd, returns (stdout, wall seconds, peak RSS in MiB).

    The peak comes from GNU time, which forks the tool from its own small
    process: an RSS taken from os.wait4 here would start at this Python
    process's size, which the tool inherits across exec.
    """
    rss_file = os.path.join(scratch, "rss")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, stdout=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed")
    with open(rss_file) as f:
        peak_kib = int(f.read().split()[-1])
    return p.stdout.decode(), wall, peak_kib / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="path of the bench_sha program")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="vlbench-sha-") as d:
        path = os.path.join(d, "big.bin")
        block = os.urandom(1 << 20)
        with open(path, "wb") as f:
            for i in range(args.size_mib):
                # Vary each block so the content is not one repeated MiB.
                f.write(i.to_bytes(8, "little") + block[8:])
        results = {}
        for name, cmd in (("FileSha256Hex", [args.bin, path]), ("sha256sum", ["sha256sum", path])):
            run(cmd, d)  # warm the page cache
            walls, rss, digest = [], [], None
            for _ in range(args.runs):
                out, wall, peak = run(cmd, d)
                walls.append(wall)
                rss.append(peak)
                digest = out.split()[0]
            results[name] = (digest, min(walls), sorted(walls)[len(walls) // 2], max(rss))
        digests = {r[0] for r in results.values()}
        print(f"file: {args.size_mib} MiB, runs: {args.runs} (after one warm-up each)")
        for name, (digest, best, median, rss) in results.items():
            mbps = args.size_mib / median
            print(f"{name:14s} best {best:6.3f} s  median {median:6.3f} s  ({mbps:7.1f} MiB/s)  "
                  f"peak RSS {rss:6.1f} MiB")
        print("digests agree" if len(digests) == 1 else f"DIGESTS DIFFER: {digests}")
        return 0 if len(digests) == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
