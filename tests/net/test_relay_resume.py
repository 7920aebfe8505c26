"""Transfers through the relay service (services/relay under php -S on
loopback) that resume: the receiving copy is killed (or quits) half way,
started again, and the sender's retry offers the file again. The receiver asks for the rest,
the sender checks the digest of what the receiver has and uploads from there,
unless its file changed meanwhile. Run under tests/support/vlns run."""

import os
import re
import sqlite3
import subprocess
import sys
import time
import unittest
from pathlib import Path

import relaynet
import vlcli
from relaynet import MiB, ended, relaytest, sha256
from vlcli import Copy

SIZE = 48 * MiB
KEY = "relay-resume-key"
WAIT = 60.0
ACTIVE, COMPLETED, FAILED = 1, 2, 5
# Loopback at 10 MB/s while the first try runs, so that there is time to
# kill the receiver half way. The burst holds one packet of lo's 64 KiB MTU.
THROTTLE = ("tbf", "rate", "80mbit", "burst", "1mbit", "latency", "400ms")


def write_random(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(os.urandom(MiB))
    return path


def of(fid, state=None):
    return lambda e: e["event"] == "transfer" and e["fid"] == fid and (state is None or e["state"] == state)


def tc(*argv):
    r = subprocess.run(["tc", "qdisc", *argv], capture_output=True, text=True)
    return r.returncode, r.stderr


class RelayResume(relaynet.RelayCase):
    def setUp(self):
        super().setUp()
        # A small buffer and a short wait for room: an upload to a receiver
        # that died gives up within seconds.
        self.relay = self.start_relay({"access_key": KEY, "max_buffer": 4 * MiB, "upload_wait": 1})
        self.args = relaynet.relay_args(self.relay, KEY, "resume", accept_files=True)
        self.a = self.start("alice", 50000)
        self.b = self.start("bob", 50010)
        self.meet()

    def start(self, name, udp, keep_settings=False):
        c = Copy(self.tmp.name, name, udp=udp, tcp=udp + 1, args=self.args, keep_settings=keep_settings)
        self.addCleanup(c.close)
        return c

    def meet(self):
        relaynet.wait_met(self.a, self.b)

    def tearDown(self):
        for c in (self.a, self.b):
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    def began(self, fid):
        """Where the relay's copy of the transfer began."""
        with sqlite3.connect(self.relay.db_path) as db:
            row = db.execute("SELECT began FROM vl_files WHERE fid = ?", (fid,)).fetchone()
        self.assertIsNotNone(row, fid)
        return row[0]

    def broken_transfer(self, src, kill=True, before_restart=None):
        """Sends src from a to b and kills b at about half (or has it quit),
        calls before_restart, starts b again; returns the failed send's id
        and the partial file b left."""
        a, b = self.a, self.b
        code, err = tc("add", "dev", "lo", "root", *THROTTLE)
        self.assertEqual(code, 0, f"tc: {err}")
        self.addCleanup(tc, "del", "dev", "lo", "root")
        m, mb = a.mark(), b.mark()
        t0 = time.monotonic()
        a.command(f"offer {b.id} {src}")
        fid = a.wait_event(lambda e: e["event"] == "transfer" and e["direction"] == 0, since=m)["fid"]
        i = b.wait_index(lambda e: of(fid, ACTIVE)(e) and e["done"] > 0, since=mb, timeout=WAIT)
        # The same hand-off as a retry's, for comparison (the first bytes are not slowed yet).
        self.first_try_first_byte = b.times[i] - t0
        half = b.wait_event(lambda e: of(fid, ACTIVE)(e) and e["done"] > SIZE // 2, timeout=WAIT)
        t_end = time.monotonic()
        if kill:
            b.proc.kill()
            b.proc.wait()
        else:
            self.assertEqual(b.quit(), 0)
            b._reader.join(5)
            self.quit_seconds = time.monotonic() - t_end
            last = [e for e in b.events if of(fid)(e)][-1]
            self.assertEqual((last["state"], last["error"]), (FAILED, "Cancelled"), last)
        tc("del", "dev", "lo", "root")
        self.assertLess(half["done"], SIZE * 3 // 4, "the relay path is not slow enough to act half way")
        part = Path(half["path"] + ".part")
        self.assertTrue(part.exists(), "the killed receiver left no partial file")
        # A killed receiver's upload gives up once the relay's buffer stays
        # full; one that quits says so, and the send fails as lost.
        i = a.wait_index(ended(fid), timeout=WAIT)
        self.sender_failed, self.sender_failed_after = a.events[i], a.times[i] - t_end
        self.assertEqual(self.sender_failed["state"], FAILED)
        if before_restart:
            before_restart()
        # A sender's own retry may come as soon as b is back.
        self.restart_marks = (a.mark(), time.monotonic())
        self.b = self.start("bob", 50010, keep_settings=True)
        self.meet()
        return fid, part

    def retry(self, fid, auto=False):
        """The sender's retry (by the user, or its own once b is back): (the
        new send's id, seconds from the retry (or b's restart) to the
        receive's first answer from the relay and to its end, the completed
        receive)."""
        a, b = self.a, self.b
        if auto:
            (ma, t0), mb = self.restart_marks, 0
        else:
            ma, mb = a.mark(), b.mark()
            t0 = time.monotonic()
            a.command(f"retry {fid}")
        new = a.wait_event(lambda e: e["event"] == "transfer" and e["direction"] == 0 and e["fid"] != fid,
                           since=ma)["fid"]
        i = b.wait_index(lambda e: of(new)(e) and e["state"] >= ACTIVE and (e["done"] > 0 or e["offset"] > 0),
                         since=mb, timeout=WAIT)
        done = b.wait_event(ended(new), since=mb, timeout=120)
        self.assertEqual(done["state"], COMPLETED, done)
        sent = a.wait_event(ended(new), since=ma, timeout=WAIT)
        self.assertEqual((sent["state"], sent["offset"]), (COMPLETED, done["offset"]), sent)
        return new, (b.times[i] - t0, b.times[b.events.index(done)] - t0), done

    def downloads_asked(self, fid):
        """(status, offset, start) of each download of fid that the relay logged."""
        pattern = r"\[(\d{3})\]: GET /api\.php\?a=download&fid=%s&offset=(\d+)(?:&start=(\d+))?" % re.escape(fid)
        return [(int(s), int(o), None if st is None else int(st))
                for s, o, st in re.findall(pattern, self.relay.log_text())]

    def test_killed_receiver_resumes_and_only_the_rest_is_uploaded(self):
        src = write_random(self.a.dir / "out" / "big.bin", SIZE)
        fid, part = self.broken_transfer(src)
        kept = part.stat().st_size
        new, (first_byte, whole), done = self.retry(fid)
        offset = done["offset"]
        self.assertGreater(offset, SIZE // 3)
        self.assertLessEqual(offset, kept)
        self.assertEqual(done["path"], str(part)[:-len(".part")])
        self.assertEqual(sha256(done["path"]), sha256(src))
        self.assertFalse(part.exists())
        self.assertEqual(os.listdir(self.b.downloads), ["big.bin"])
        # The relay's transfer began where the receiver had its bytes: nothing before went again.
        self.assertEqual(self.began(new), offset)
        print(f"\nrelay resume: {SIZE - offset} of {SIZE} bytes uploaded after the restart "
              f"({(SIZE - offset) / SIZE:.2f}); the relay answered at the resume point "
              f"{first_byte:.2f} s after the retry (the first try's first byte: "
              f"{self.first_try_first_byte:.2f} s after its offer), the rest was in after {whole:.2f} s",
              file=sys.stderr)

    def test_a_receiver_that_quits_is_resumed_by_the_senders_own_retry(self):
        a = self.a
        src = write_random(a.dir / "out" / "quit.bin", SIZE)
        ma = a.mark()
        fid, part = self.broken_transfer(src, kill=False)
        # The receiver's word came with its stop: the send failed as a lost
        # connection at once, not after its ten-minute wait for a confirmation.
        self.assertEqual(self.sender_failed["error"], "Connection lost (the receiver stopped)", self.sender_failed)
        self.assertLess(self.sender_failed_after, 15, self.sender_failed)
        kept = part.stat().st_size
        # Back online: the sender offers the file again by itself.
        new, (_, whole), done = self.retry(fid, auto=True)
        offset = done["offset"]
        self.assertGreater(offset, SIZE // 3)
        self.assertLessEqual(offset, kept)
        self.assertEqual(sha256(done["path"]), sha256(src))
        self.assertEqual(self.began(new), offset)
        self.assertFalse(part.exists())
        self.assertEqual(os.listdir(self.b.downloads), ["quit.bin"])
        print(f"\nrelay receiver quit: the sender failed {self.sender_failed_after:.2f} s after the quit "
              f"began (the quit took {self.quit_seconds:.2f} s); its own retry uploaded {SIZE - offset} of "
              f"{SIZE} bytes ({(SIZE - offset) / SIZE:.2f}), all in {whole:.2f} s after the receiver's "
              f"restart", file=sys.stderr)

    def test_a_sender_whose_file_changed_sends_it_whole(self):
        src = write_random(self.a.dir / "out" / "changing.bin", SIZE)

        def change():
            with open(src, "r+b") as f:
                f.write(os.urandom(4096))

        # A receiver that quits keeps its partial file as one that dies does,
        # and the sender's own retry finds its file changed.
        fid, part = self.broken_transfer(src, kill=False, before_restart=change)
        kept = part.stat().st_size
        new, _, done = self.retry(fid, auto=True)
        self.assertEqual(done["offset"], 0)
        # The receiver asked for the rest, heard that the transfer begins at 0
        # and took it from there: nothing was dropped by the question.
        asked = self.downloads_asked(new)
        self.assertTrue(asked, self.relay.log_text()[-2000:])
        refused = [a for a in asked if a[0] == 409]
        self.assertEqual(len(refused), 1, asked)
        self.assertGreater(refused[0][1], 0)
        self.assertLessEqual(refused[0][1], kept)
        self.assertEqual(refused[0][1], refused[0][2])
        self.assertEqual(asked[asked.index(refused[0]) + 1][1:], (0, 0))
        self.assertEqual(done["path"], str(part)[:-len(".part")])
        self.assertEqual(sha256(done["path"]), sha256(src))
        self.assertEqual(self.began(new), 0)
        self.assertEqual(os.listdir(self.b.downloads), ["changing.bin"])


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
