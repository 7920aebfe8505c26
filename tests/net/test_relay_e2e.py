"""Two copies that cannot hear each other on the LAN (different UDP ports)
meet through the relay service (services/relay under php -S on loopback):
messages and files both ways, cancels, and a relay that goes away in the
middle of a transfer. Run under tests/support/vlns run."""

import hashlib
import os
import time
import unittest
from pathlib import Path

import relaynet
import vlcli
from relaynet import MiB, ended, relaytest, sha256, write_random  # noqa: F401  (imported from here too)
from vlcli import Copy

KEY = "relay-test-key"
WAIT = 60.0


class RelayEndToEnd(relaynet.RelayCase):
    def setUp(self):
        super().setUp()
        # Small buffers, so the relay holds back a fast sender as it would
        # on a slow line.
        self.relay = self.start_relay({"access_key": KEY, "max_buffer": 4 * MiB})
        self.a, self.b = relaynet.start_pair(self.tmp.name, self.relay, KEY, "e2e",
                                             keep=lambda c: self.addCleanup(c.close), accept_files=True)
        relaynet.wait_met(self.a, self.b)

    def tearDown(self):
        for c in (self.a, self.b):
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    offer = staticmethod(relaynet.offer)

    def test_messages_and_files_both_ways(self):
        a, b = self.a, self.b
        m = b.mark()
        a.command(f"send {b.id} hello through the relay")
        ev = b.wait_event(lambda e: e["event"] == "message", since=m)
        self.assertEqual((ev["from"], ev["name"], ev["text"]), (a.id, "alice", "hello through the relay"))
        m = a.mark()
        b.command(f"send {a.id} and back")
        self.assertEqual(a.wait_event(lambda e: e["event"] == "message", since=m)["text"], "and back")

        cases = [(a, b, 0), (a, b, 262144), (a, b, 262145), (b, a, 262145), (a, b, 100 * MiB), (b, a, 3 * MiB + 5)]
        for n, (sender, receiver, size) in enumerate(cases):
            with self.subTest(sender=sender.name, size=size):
                src = write_random(sender.dir / "out" / f"file{n}.bin", size)
                fid = self.offer(sender, receiver, src)
                got = receiver.wait_event(ended(fid), timeout=180)
                sent = sender.wait_event(ended(fid), timeout=WAIT)
                self.assertEqual((got["state"], got["done"], got["size"]), (2, size, size), got)
                self.assertEqual((sent["state"], sent["done"]), (2, size), sent)
                self.assertEqual(sha256(got["path"]), sha256(src))
                os.remove(got["path"])

    def test_cancel_on_either_side_stops_both(self):
        a, b = self.a, self.b
        for who in ("receiver", "sender"):
            with self.subTest(cancelled_by=who):
                src = write_random(a.dir / "out" / f"cancel-{who}.bin", 200 * MiB)
                fid = self.offer(a, b, src)
                mb = b.mark()
                progress = b.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid
                                        and e["state"] == 1 and e["done"] > 0, since=mb, timeout=WAIT)
                part = Path(progress["path"] + ".part")
                self.assertTrue(part.exists())
                (b if who == "receiver" else a).command(f"cancel {fid}")
                got = b.wait_event(ended(fid), since=mb, timeout=WAIT)
                sent = a.wait_event(ended(fid), timeout=WAIT)
                self.assertEqual((got["state"], sent["state"]), (4, 4), (got, sent))
                # Even on a relay that resumes, a cancel keeps nothing.
                end = time.monotonic() + 10
                while part.exists() and time.monotonic() < end:
                    time.sleep(0.1)
                self.assertFalse(part.exists(), "the partial file is still there")
                self.assertFalse(Path(progress["path"]).exists())

    def test_short_relay_outage_is_survived(self):
        a, b = self.a, self.b
        src = write_random(a.dir / "out" / "outage.bin", 60 * MiB)
        fid = self.offer(a, b, src)
        mb = b.mark()
        b.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] == 1
                     and e["done"] > 0, since=mb, timeout=WAIT)
        self.relay.stop()
        time.sleep(4)  # within the uploader's five retries, 2 s apart
        self.relay.start()
        got = b.wait_event(ended(fid), since=mb, timeout=180)
        self.assertEqual(got["state"], 2, got)
        self.assertEqual(sha256(got["path"]), sha256(src))
        self.assertEqual(a.wait_event(ended(fid), timeout=WAIT)["state"], 2)

    def relay_down_until_upload_fails(self, name):
        """Offers 60 MiB from a to b and stops the relay once b has some of
        it; returns (src, fid, b's mark, b's first progress event, a's end)."""
        a, b = self.a, self.b
        src = write_random(a.dir / "out" / name, 60 * MiB)
        fid = self.offer(a, b, src)
        mb = b.mark()
        progress = b.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] == 1
                                and e["done"] > 0, since=mb, timeout=WAIT)
        self.relay.stop()
        sent = a.wait_event(ended(fid), timeout=WAIT)
        self.assertEqual(sent["state"], 5, sent)
        return src, fid, mb, progress, sent

    def test_long_relay_outage_fails_with_the_reasons(self):
        a, b = self.a, self.b
        # The uploader gives up after its retries; the relay status says why.
        _, fid, mb, progress, sent = self.relay_down_until_upload_fails("lost.bin")
        self.assertTrue(sent["error"].startswith("Relay unreachable: "), sent)
        a.wait_event(lambda e: e["event"] == "relay-status" and e["text"].startswith("Relay unreachable: "))
        # The downloader waits out its two minutes without data.
        got = b.wait_event(ended(fid), since=mb, timeout=200)
        self.assertEqual((got["state"], got["error"]), (5, "The sender stopped sending"), got)
        self.assertFalse(Path(progress["path"]).exists())
        # What came is kept for a resume once the relay is back.
        self.assertTrue(Path(progress["path"] + ".part").exists())

    def test_upload_given_up_in_an_outage_leaves_the_receiver_a_resume(self):
        a, b = self.a, self.b
        src, fid, mb, progress, _ = self.relay_down_until_upload_fails("gaveup.bin")
        self.relay.start()
        # The uploader's word arrives once the relay is back, before the
        # receiver's own two minutes of silence: a broken transfer, not a
        # cancel, so what came stays.
        got = b.wait_event(ended(fid), since=mb, timeout=100)
        self.assertEqual((got["state"], got["error"]), (5, "Connection lost"), got)
        part = Path(progress["path"] + ".part")
        self.assertTrue(part.exists(), "the receiver dropped what came")
        kept = part.stat().st_size
        self.assertGreater(kept, 0)
        # The receiver's Retry: the sender offers it again, and only the rest goes.
        ma, mb = a.mark(), b.mark()
        b.command(f"retry {fid}")
        new = a.wait_event(lambda e: e["event"] == "transfer" and e["direction"] == 0 and e["fid"] != fid,
                           since=ma, timeout=WAIT)["fid"]
        done = b.wait_event(ended(new), since=mb, timeout=180)
        self.assertEqual(done["state"], 2, done)
        self.assertGreater(done["offset"], 0, done)
        self.assertLessEqual(done["offset"], kept)
        self.assertEqual(sha256(done["path"]), sha256(src))
        self.assertFalse(part.exists())


class RelayQuota(relaynet.RelayCase):
    """One copy sends two files at once to a receiver that takes its time,
    through a relay that lets one sender store less than both: the uploads
    that the relay refuses with 429 wait for room instead of failing."""

    SIZE = 6 * MiB

    def setUp(self):
        super().setUp()
        self.relay = self.start_relay({"access_key": KEY, "max_stored_per_sender": 4 * MiB,
                                       "max_chunk": MiB, "upload_wait": 1})
        self.a = Copy(self.tmp.name, "alice", udp=50000, tcp=50001, args=relaynet.relay_args(self.relay, KEY, "quota"))
        self.addCleanup(self.a.close)
        # The receiver: a scripted client of the relay.
        self.r = relaytest.Client(self.relay.port, KEY)
        self.addCleanup(self.r.close)
        self.seq = 0

    def answered(self, request):
        """The answer of request(), asked again while the relay is busy (503)."""
        end = time.monotonic() + WAIT
        while True:
            answer = request()
            if answer.status < 500 or time.monotonic() > end:
                return answer
            time.sleep(0.2)

    def messages(self):
        answer = self.answered(lambda: self.r.poll(name="slow", group="quota", ack=self.seq))
        self.assertEqual(answer.status, 200, answer)
        out = []
        for m in answer.json["msgs"]:
            self.seq = max(self.seq, m["seq"])
            out.append(m["data"])
        return out

    def test_uploads_refused_for_the_senders_quota_wait_for_room(self):
        a, r = self.a, self.r
        self.messages()
        a.wait_peers(lambda t: r.id in t and t[r.id]["online"])
        sources, fids = {}, []
        for n in range(2):
            src = write_random(a.dir / "out" / f"q{n}.bin", self.SIZE)
            m = a.mark()
            a.command(f"offer {r.id} {src}")
            fid = a.wait_event(lambda e: e["event"] == "transfer" and e["direction"] == 0, since=m)["fid"]
            sources[fid] = src
            fids.append(fid)
        offered = set()
        end = time.monotonic() + WAIT
        while offered != set(fids) and time.monotonic() < end:
            offered |= {d["fid"] for d in self.messages() if d.get("type") == "fileoffer"}
        self.assertEqual(offered, set(fids))
        for fid in fids:
            self.assertEqual(self.answered(lambda: r.send(a.id, {"type": "fileaccept", "fid": fid})).status, 200)
        # Nothing is taken for a while: the uploads fill the sender's share.
        time.sleep(4)
        # Then both are downloaded side by side, as a copy of the program does.
        got = {fid: bytearray() for fid in fids}
        end = time.monotonic() + 120
        while any(len(b) < self.SIZE for b in got.values()) and time.monotonic() < end:
            for fid, b in got.items():
                if len(b) < self.SIZE:
                    answer = self.answered(lambda: r.download(fid, len(b)))
                    self.assertEqual(answer.status, 200, answer)
                    b += answer.body
                    if len(b) == self.SIZE:
                        self.assertEqual(self.answered(lambda: r.filedone(fid)).status, 200)
                        ack = {"type": "fileack", "fid": fid, "ok": True}
                        self.assertEqual(self.answered(lambda: r.send(a.id, ack)).status, 200)
        for fid in fids:
            sent = a.wait_event(ended(fid), timeout=WAIT)
            self.assertEqual(sent["state"], 2, sent)
            self.assertEqual(hashlib.sha256(got[fid]).hexdigest(), sha256(sources[fid]))
        self.assertRegex(self.relay.log_text(), r"\[429\]: POST /api\.php\?a=upload",
                         "the relay never refused an upload for the quota")


class RelayThatLetsNothingWait(relaynet.RelayCase):
    """A relay whose slots for waiting downloads and uploads are all taken
    (here: none at all) answers those requests at once, downloads with
    what is there and uploads that find no room with 429: the copies ask
    again and the file arrives."""

    SIZE = 8 * MiB

    def setUp(self):
        super().setUp()
        self.relay = self.start_relay({"access_key": KEY, "max_buffer": 2 * MiB, "max_chunk": MiB,
                                       "max_waiting_transfers": 0})
        self.a, self.b = relaynet.start_pair(self.tmp.name, self.relay, KEY, "nowait",
                                             keep=lambda c: self.addCleanup(c.close), accept_files=True)
        relaynet.wait_met(self.a, self.b)

    def test_a_file_arrives_though_nothing_may_wait(self):
        src = write_random(self.a.dir / "out" / "nowait.bin", self.SIZE)
        fid = relaynet.offer(self.a, self.b, src)
        got = self.b.wait_event(ended(fid), timeout=120)
        sent = self.a.wait_event(ended(fid), timeout=WAIT)
        self.assertEqual((got["state"], got["done"]), (2, self.SIZE), got)
        self.assertEqual((sent["state"], sent["done"]), (2, self.SIZE), sent)
        self.assertEqual(sha256(got["path"]), sha256(src))
        self.assertRegex(self.relay.log_text(), r"\[429\]: POST /api\.php\?a=upload",
                         "no upload found the buffer full")


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
