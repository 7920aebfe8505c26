"""Sending a folder of 10 000 small files between two velmora-cli copies on
two hosts, against sending one file of the same total size in the same run.
The folder's time runs from the offer command (so it includes packing the
ZIP) to the receiver's completed transfer; packing alone is the time to the
folder-packed event. Unpacking on the receiver is measured too.

    tests/support/vlns hosts 2 -- python3 bench/folders.py --cli=build/cli/velmora-cli [--files=10000] [--runs=3]
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402


def make_folder(root, files):
    """files small files (1 B to 8 KiB) in 100 subfolders; returns the total size."""
    rnd = random.Random(7)
    total = 0
    for i in range(files):
        d = root / f"d{i % 100:02d}"
        d.mkdir(parents=True, exist_ok=True)
        size = rnd.randint(1, 8192)
        (d / f"f{i:05d}.dat").write_bytes(os.urandom(size))
        total += size
    return total


def timed_send(a, b, path, folder):
    """Seconds from the offer to the receiver's completed transfer, the
    seconds to the folder-packed event (or None) and the received path."""
    ma, mb = a.mark(), b.mark()
    t0 = time.monotonic()
    a.command(f"offer {b.id} {path}")
    packed = None
    if folder:
        a.wait_event(lambda e: e["event"] == "folder-packed", since=ma, timeout=300)
        packed = time.monotonic() - t0
    got = b.wait_event(lambda e: e["event"] == "transfer" and e["state"] >= 2, since=mb, timeout=300)
    total = time.monotonic() - t0
    if got["state"] != 2:
        raise SystemExit(f"transfer failed: {got}")
    # Let the sender see its end too before the next run starts.
    a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == got["fid"] and e["state"] >= 2,
                 since=ma, timeout=60)
    return total, packed, got["path"]


def main():
    files, runs = 10000, 3
    for arg in sys.argv[1:]:
        if arg.startswith("--files="):
            files = int(arg.split("=", 1)[1])
        elif arg.startswith("--runs="):
            runs = int(arg.split("=", 1)[1])
    vlcli.require_private_netns(hosts=2)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        root = Path(tmp)
        folder = root / "many"
        t0 = time.monotonic()
        total = make_folder(folder, files)
        print(f"{files} files, {total} bytes ({total / 2**20:.1f} MiB), made in {time.monotonic() - t0:.1f} s")
        # Baselines on the same tree: tar packing into and unpacking from
        # one file on the same disk.
        tar_pack, tar_unpack = [], []
        for _ in range(runs):
            t1 = time.monotonic()
            subprocess.run(["tar", "-cf", str(root / "b.tar"), "-C", str(root), "many"], check=True)
            tar_pack.append(time.monotonic() - t1)
            (root / "untar").mkdir()
            t1 = time.monotonic()
            subprocess.run(["tar", "-xf", str(root / "b.tar"), "-C", str(root / "untar")], check=True)
            tar_unpack.append(time.monotonic() - t1)
            shutil.rmtree(root / "untar")
            os.remove(root / "b.tar")
        one = root / "one.bin"
        one.write_bytes(os.urandom(total))

        a = Copy(tmp, "alice", host=1)
        b = Copy(tmp, "bob", host=2, args=("--accept-files",))
        try:
            a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
            b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
            single, whole, pack, unpack = [], [], [], []
            zip_size = 0
            for _ in range(runs):
                s, _, p = timed_send(a, b, one, False)
                single.append(s)
                os.remove(p)
                f, pk, p = timed_send(a, b, folder, True)
                whole.append(f)
                pack.append(pk)
                zip_size = os.path.getsize(p)
                m = b.mark()
                t1 = time.monotonic()
                b.command(f"extract {p}")
                ev = b.wait_event(lambda e: e["event"] in ("extracted", "error"), since=m, timeout=300)
                unpack.append(time.monotonic() - t1)
                if ev["event"] != "extracted":
                    raise SystemExit(f"extract failed: {ev}")
                os.remove(p)
                shutil.rmtree(ev["path"])
        finally:
            a.quit()
            b.quit()
    med = statistics.median
    print(f"ZIP {zip_size} bytes: {zip_size - total} bytes ({(zip_size - total) / files:.0f} per file) over the contents")
    print(f"one file of {total} bytes:      {med(single) * 1000:8.1f} ms (median of {runs}; {min(single) * 1000:.1f}-{max(single) * 1000:.1f})")
    print(f"folder, pack and send:   {med(whole) * 1000:8.1f} ms ({min(whole) * 1000:.1f}-{max(whole) * 1000:.1f})")
    print(f"  of which packing:      {med(pack) * 1000:8.1f} ms ({min(pack) * 1000:.1f}-{max(pack) * 1000:.1f})")
    print(f"  tar -cf of the folder: {med(tar_pack) * 1000:8.1f} ms ({min(tar_pack) * 1000:.1f}-{max(tar_pack) * 1000:.1f})")
    print(f"folder / one file:       {med(whole) / med(single):8.1f} x")
    print(f"unpacking on the receiver: {med(unpack) * 1000:6.1f} ms ({min(unpack) * 1000:.1f}-{max(unpack) * 1000:.1f})")
    print(f"  tar -xf of the same:     {med(tar_unpack) * 1000:6.1f} ms ({min(tar_unpack) * 1000:.1f}-{max(tar_unpack) * 1000:.1f})")


if __name__ == "__main__":
    main()
