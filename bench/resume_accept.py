"""Accepting an offer that resumes a kept partial file: how long the
receiving copy's main loop is held up. The receiver has the first half of a
file kept from before (its partial file and record, planted); it accepts the
offer and at once asks for its transfer list. The time to that answer is set
against the same question asked while nothing else happens, in the same
run. With --before=CLI another build (one that hashes the kept bytes on its
main loop, say) is measured in the same run, in turn with this one.

    tests/support/vlns hosts 2 -- python3 bench/resume_accept.py --cli=build/cli/velmora-cli [--before=OTHER_CLI] [--mib=1024] [--runs=3]
"""

import hashlib
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402

COMPLETED = 2


def ask_transfers(copy):
    """Seconds from the "transfers" command to its end marker."""
    m = copy.mark()
    t0 = time.monotonic()
    copy.command("transfers")
    copy.wait_event(lambda e: e["event"] == "transfers-end", since=m, timeout=120)
    return time.monotonic() - t0


def one_run(root, tag, cli, src, half):
    """(idle answer, answer right after the accept, accept to the end of the
    check as the receiver reports it, offset resumed from) for one build."""
    a = Copy(root, f"alice-{tag}", host=1, cli=[cli])
    b = Copy(root, f"bob-{tag}", host=2, cli=[cli])
    try:
        a.wait_peers(lambda t: b.id in t and t[b.id]["online"])
        b.wait_peers(lambda t: a.id in t and t[a.id]["online"])
        save = b.downloads / src.name
        with open(src, "rb") as f, open(str(save) + ".part", "wb") as out:
            left = half
            while left:
                chunk = f.read(min(left, 1 << 20))
                out.write(chunk)
                left -= len(chunk)
        record = {"peer": a.id, "file": src.name, "path": str(save), "size": src.stat().st_size,
                  "written": half, "time": int(time.time())}
        (b.dir / "partials.json").write_text(json.dumps({"partials": [record]}))
        idle = statistics.median(ask_transfers(b) for _ in range(5))

        ma, mb = a.mark(), b.mark()
        a.command(f"offer {b.id} {src}")
        offer = b.wait_event(lambda e: e["event"] == "file-offer", since=mb)
        mb = b.mark()
        t0 = time.monotonic()
        b.command(f"accept {offer['fid']}")
        busy = ask_transfers(b)
        # The sender hears the acceptance once the check is done.
        a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == offer["fid"] and e["state"] == 1,
                     since=ma, timeout=120)
        checked = time.monotonic() - t0
        done = b.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == offer["fid"] and e["state"] >= COMPLETED,
                            since=mb, timeout=300)
        if done["state"] != COMPLETED:
            raise SystemExit(f"{tag}: transfer failed: {done}")
        return idle, busy, checked, done["offset"]
    finally:
        a.quit()
        b.quit()


def main():
    cli, before, mib, runs = vlcli.cli_path(), None, 1024, 3
    for arg in sys.argv[1:]:
        if arg.startswith("--before="):
            before = arg.split("=", 1)[1]
        elif arg.startswith("--mib="):
            mib = int(arg.split("=", 1)[1])
        elif arg.startswith("--runs="):
            runs = int(arg.split("=", 1)[1])
    vlcli.require_private_netns(hosts=2)
    builds = [("now", cli)] + ([("before", before)] if before else [])
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        root = Path(tmp)
        src = root / "big.bin"
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(mib):
                f.write(hashlib.sha256(i.to_bytes(4, "little")).digest() + block[32:])
        half = (mib << 20) // 2
        # The hash itself, as the baseline of what a main loop would sit through.
        t0 = time.monotonic()
        with open(src, "rb") as f:
            h, left = hashlib.sha256(), half
            while left:
                chunk = f.read(min(left, 1 << 20))
                h.update(chunk)
                left -= len(chunk)
        hashed = time.monotonic() - t0
        results = {tag: [] for tag, _ in builds}
        for run in range(runs):
            for tag, path in builds:
                results[tag].append(one_run(root, f"{tag}{run}", path, src, half))
    med = statistics.median
    print(f"kept {half >> 20} MiB of {mib} MiB; Python's hashlib over the kept bytes: {hashed * 1000:.0f} ms")
    for tag, rows in results.items():
        idle, busy, checked, offsets = zip(*rows)
        print(f"{tag:>6}: transfer list idle {med(idle) * 1000:7.1f} ms, right after the accept "
              f"{med(busy) * 1000:7.1f} ms ({min(busy) * 1000:.1f}-{max(busy) * 1000:.1f}), "
              f"accept to the sender's answer {med(checked) * 1000:7.1f} ms; resumed at {set(offsets)} "
              f"(medians of {runs})")


if __name__ == "__main__":
    main()
