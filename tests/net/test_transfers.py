"""File transfers between two copies on two hosts: whole files of awkward
sizes, name clashes, declining and cancelling, copies that quit or die in the
middle, and raw fake peers that send what a real copy never would. Run under
tests/support/vlns hosts 2 (host i has the address 10.99.1.i)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path

import vlcli
from vlcli import Copy

MiB = 1 << 20
# Sender egress while data has to flow slowly: 10 MB/s, so a 64 MiB file
# takes about six seconds and there is time to act in the middle of it.
THROTTLE = ("tbf", "rate", "80mbit", "burst", "32kbit", "latency", "400ms")
SLOW_SIZE = 64 * MiB

WAITING, ACTIVE, COMPLETED, DECLINED, CANCELLED, FAILED = range(6)
CONN_LOST = "Connection lost"
SEND_LOST = "Connection lost (receiver cancelled?)"
NOT_CONFIRMED = "Receiver did not confirm the file"


def address(host):
    return f"10.99.1.{host}"


def on_host(host, *argv, timeout=30):
    """Runs a program on host and returns its result; output is captured."""
    return subprocess.run([os.environ["VLNS_SELF"], "exec", str(host), "--", *argv],
                          capture_output=True, text=True, timeout=timeout)


def write_random(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MiB)
            f.write(os.urandom(n))
            left -= n
    return path


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MiB):
            h.update(chunk)
    return h.hexdigest()


def files_under(root):
    out = set()
    for d, _, names in os.walk(root):
        out.update(os.path.relpath(os.path.join(d, n), root) for n in names)
    return out


def of(fid, **fields):
    """Predicate: a transfer event of fid with these members."""
    def pred(e):
        return (e["event"] == "transfer" and e["fid"] == fid
                and all(e.get(k) == v for k, v in fields.items()))
    return pred


def ended(fid):
    return lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] >= COMPLETED


def last_transfer_event(copy, fid):
    evs = [e for e in copy.events if e["event"] == "transfer" and e["fid"] == fid]
    return evs[-1] if evs else None


def message(sender_id, kind, tcp, **fields):
    m = {"type": kind, "from": sender_id, "name": "mallory", "host": "fakebox", "tcp": tcp, "status": 0}
    m.update(fields)
    return m


# A raw peer speaking the wire protocol, run with python -c on a host.
#   send JOB:  JOB = {"to": [addr, port], "frames": [{"frame": obj, "answer": bool}]}
#              one connection per frame; with "answer" it reports what the
#              other side did: "closed", "reset", "timeout" or "answered".
#   offer JOB: JOB = {"to": [addr, port], "listen": port, "hello": obj,
#              "offers": [{"offer": obj, "filedata": obj|null, "data": str}],
#              "seconds": n}
#              listens, says hello, sends the offers, then notes each
#              "fileaccept" and answers those of offers with data by sending
#              it and reading the ack, until all are accepted or time is up.
FAKE_PEER = r'''
import json, socket, struct, sys, time

def frame(obj):
    body = json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body

def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf

def read_frame(s):
    head = read_exact(s, 4)
    if head is None:
        return None
    body = read_exact(s, struct.unpack(">I", head)[0])
    return None if body is None else json.loads(body)

def deliver(to, obj, tail=b"", answer=False):
    with socket.create_connection(tuple(to), timeout=10) as s:
        s.sendall(frame(obj) + tail)
        if not answer:
            return None
        try:
            got = s.recv(65536)
        except socket.timeout:
            return "timeout"
        except ConnectionResetError:
            return "reset"
        return "closed" if got == b"" else "answered"

mode, job = sys.argv[1], json.loads(sys.argv[2])
if mode == "send":
    print(json.dumps([deliver(job["to"], f["frame"], answer=f["answer"]) for f in job["frames"]]))
    sys.exit(0)

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", job["listen"]))
listener.listen(16)
deliver(job["to"], job["hello"])
pending = {}
for o in job["offers"]:
    deliver(job["to"], o["offer"])
    if o["filedata"] is not None:
        pending[o["offer"]["fid"]] = o
offered = {o["offer"]["fid"] for o in job["offers"]}
accepted, acks, offsets = [], {}, {}
end = time.monotonic() + job["seconds"]
listener.settimeout(0.5)
while (pending or not offered <= set(accepted)) and time.monotonic() < end:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        continue
    with conn:
        conn.settimeout(5)
        try:
            msg = read_frame(conn)
        except (OSError, ValueError):
            continue
    if not msg or msg.get("type") != "fileaccept":
        continue
    accepted.append(msg.get("fid"))
    offsets[msg.get("fid")] = msg.get("offset")
    o = pending.pop(msg.get("fid"), None)
    if o is None:
        continue
    with socket.create_connection(tuple(job["to"]), timeout=10) as s:
        s.sendall(frame(o["filedata"]) + o["data"].encode())
        try:
            acks[msg["fid"]] = read_frame(s)
        except OSError as e:
            acks[msg["fid"]] = str(e)
print(json.dumps({"accepted": accepted, "acks": acks, "offsets": offsets, "unanswered": sorted(pending)}))
'''


class Transfers(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.copies = []
        self.throttled = set()

    def tearDown(self):
        for c in self.copies:
            self.assertEqual(c.bad_lines, [], f"{c.name} printed lines that are not JSON events")

    # ---- fixtures ------------------------------------------------------------------

    def start(self, name, host, args=(), keep_settings=False):
        c = Copy(self.root, name, udp=50000, tcp=50001, host=host, args=args,
                 keep_settings=keep_settings)
        c.host = host
        self.addCleanup(c.close)
        self.copies.append(c)
        return c

    def pair(self, suffix=""):
        """alice on host 1 and bob on host 2, each listing the other; a
        suffix gives them folders of their own beside earlier ones."""
        a, b = self.start("alice" + suffix, 1), self.start("bob" + suffix, 2)
        for me, other in ((a, b), (b, a)):
            me.wait_peers(lambda t, i=other.id: i in t and t[i]["online"])
        return a, b

    def throttle(self, host):
        if host in self.throttled:
            return
        r = on_host(host, "tc", "qdisc", "add", "dev", "eth0", "root", *THROTTLE)
        self.assertEqual(r.returncode, 0, f"tc on host {host}: {r.stderr}")
        self.throttled.add(host)
        self.addCleanup(on_host, host, "tc", "qdisc", "del", "dev", "eth0", "root")

    def offer(self, sender, receiver, path):
        """Offers path; returns the fid once the receiver has the offer."""
        ms, mr = sender.mark(), receiver.mark()
        sender.command(f"offer {receiver.id} {path}")
        ev = sender.wait_event(lambda e: e["event"] == "error" or
                               (e["event"] == "transfer" and e["path"] == str(path)), since=ms)
        self.assertEqual(ev["event"], "transfer", ev)
        self.assertEqual((ev["state"], ev["direction"], ev["size"], ev["file"]),
                         (WAITING, 0, path.stat().st_size, path.name))
        fid = ev["fid"]
        got = receiver.wait_event(lambda e: e["event"] == "file-offer" and e["fid"] == fid, since=mr)
        self.assertEqual((got["from"], got["file"], got["size"]), (sender.id, path.name, path.stat().st_size))
        return fid

    def slow_transfer(self, a, b):
        """A 64 MiB file from a to b through a throttled link, returned once
        data flows: (fid, the receiver's partial file). The save path itself
        stays free until the last byte is in."""
        self.throttle(a.host)
        src = write_random(a.dir / "out" / f"big-{uuid.uuid4().hex[:6]}.bin", SLOW_SIZE)
        fid = self.offer(a, b, src)
        m = b.mark()
        b.command(f"accept {fid}")
        ev = b.wait_event(lambda e: of(fid, state=ACTIVE)(e) and e["done"] > 0, since=m)
        self.assertLess(ev["done"], SLOW_SIZE, "the link is not slow enough to act mid-transfer")
        part = Path(ev["path"] + ".part")
        self.assertEqual(part.parent, b.downloads)
        self.assertTrue(part.exists())
        self.assertFalse(os.path.lexists(ev["path"]))
        return fid, part

    def data_connections(self, sender, receiver):
        """Established connections from sender's host to receiver's port."""
        r = on_host(sender.host, "ss", "-Htn", "state", "established")
        self.assertEqual(r.returncode, 0, r.stderr)
        peer = f"{address(receiver.host)}:{receiver.tcp}"
        return [line for line in r.stdout.splitlines() if peer in line.split()]

    def wait_until(self, what, cond, timeout=5.0):
        end = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > end:
                self.fail(f"{what} within {timeout} s")
            time.sleep(0.1)

    def fake(self, host, mode, job, timeout=60):
        r = on_host(host, sys.executable, "-c", FAKE_PEER, mode, json.dumps(job), timeout=timeout)
        self.assertEqual(r.returncode, 0, f"fake peer failed: {r.stderr}")
        return json.loads(r.stdout)

    # ---- whole files --------------------------------------------------------------

    def test_files_arrive_whole_and_names_do_not_clash(self):
        a, b = self.pair()
        sources = [write_random(a.dir / "out" / f"f{size}.bin", size)
                   for size in (0, 1, 65536, 65537, 200 * MiB)]
        fids = []
        for src in sources:
            fid = self.offer(a, b, src)
            b.command(f"accept {fid}")
            fids.append(fid)
        for src, fid in zip(sources, fids):
            size = src.stat().st_size
            with self.subTest(size=size):
                got = b.wait_event(ended(fid), timeout=120)
                sent = a.wait_event(ended(fid), timeout=30)
                self.assertEqual((got["state"], got["done"], got["size"], got["direction"]),
                                 (COMPLETED, size, size, 1), got)
                self.assertEqual((sent["state"], sent["done"], sent["size"]), (COMPLETED, size, size), sent)
                self.assertEqual(Path(got["path"]), b.downloads / src.name)
                self.assertEqual(sha256(got["path"]), sha256(src))

        # A second f1.bin does not overwrite the first.
        again = write_random(a.dir / "again" / "f1.bin", 1)
        while again.read_bytes() == sources[1].read_bytes():
            write_random(again, 1)
        fid = self.offer(a, b, again)
        b.command(f"accept {fid}")
        got = b.wait_event(ended(fid))
        self.assertEqual((got["state"], Path(got["path"])), (COMPLETED, b.downloads / "f1 (1).bin"), got)
        self.assertEqual((b.downloads / "f1 (1).bin").read_bytes(), again.read_bytes())
        self.assertEqual((b.downloads / "f1.bin").read_bytes(), sources[1].read_bytes())
        self.assertEqual(a.wait_event(ended(fid))["state"], COMPLETED)

    def test_declined_offer_ends_declined_on_both_sides(self):
        a, b = self.pair()
        fid = self.offer(a, b, write_random(a.dir / "out" / "no thanks.txt", 1000))
        b.command(f"decline {fid}")
        self.assertEqual(b.wait_event(ended(fid))["state"], DECLINED)
        self.assertEqual(a.wait_event(ended(fid))["state"], DECLINED)
        self.assertEqual(list(b.downloads.iterdir()), [])

    # ---- stopping a transfer that runs ---------------------------------------------------

    # Who stops a transfer while its data flows, and how -> the end each side
    # shows (state, the errors it may give; None: it shows none, being gone)
    # and whether the receiver keeps its partial file for a resume.
    STOPS = [
        ("receiver", "cancel", (CANCELLED, None), (CANCELLED, None), False),
        ("sender", "cancel", (CANCELLED, None), (CANCELLED, None), False),
        ("receiver", "quit", (FAILED, ("Cancelled",)), (FAILED, (SEND_LOST, NOT_CONFIRMED)), True),
        ("sender", "quit", (FAILED, ("Cancelled",)), (FAILED, (CONN_LOST,)), True),
        ("receiver", "kill", None, (FAILED, (SEND_LOST, NOT_CONFIRMED)), True),
        ("sender", "kill", None, (FAILED, (CONN_LOST,)), True),
    ]

    def test_a_transfer_stopped_mid_data(self):
        for who, how, stopper_end, other_end, kept in self.STOPS:
            with self.subTest(who=who, how=how):
                a, b = self.pair(f"-{who}-{how}")
                try:
                    self.stop_mid_data(a, b, who, how, stopper_end, other_end, kept)
                finally:
                    a.close()
                    b.close()

    def stop_mid_data(self, a, b, who, how, stopper_end, other_end, kept):
        """One row of STOPS on a fresh pair."""
        fid, part = self.slow_transfer(a, b)
        self.assertTrue(self.data_connections(a, b), "no data connection seen while data flows")
        stopper, other = (b, a) if who == "receiver" else (a, b)
        ms, mo = stopper.mark(), other.mark()
        if how == "cancel":
            stopper.command(f"cancel {fid}")
        elif how == "quit":
            self.assertEqual(stopper.quit(), 0)
            stopper._reader.join(5)  # every event it printed has been read
        else:
            stopper.proc.kill()
            stopper.proc.wait()
        if stopper_end is not None:
            ev = (stopper.wait_event(ended(fid), since=ms) if how == "cancel"
                  else last_transfer_event(stopper, fid))
            self.check_end(ev, stopper_end)
        self.check_end(other.wait_event(ended(fid), since=mo, timeout=40), other_end)
        if kept:
            # What arrived stays visibly incomplete, never under the real name.
            self.assertTrue(part.exists(), "partial file not kept for a resume")
            self.assertEqual(files_under(b.downloads), {part.name})
        else:
            self.wait_until("the partial file is not removed", lambda: not part.exists())
        if how == "cancel":
            self.wait_until("the sender's data connection does not end",
                            lambda: not self.data_connections(a, b))
            # Nothing later turns the cancel into something else.
            time.sleep(0.5)
            self.assertEqual(last_transfer_event(a, fid)["state"], CANCELLED)
            self.assertEqual(last_transfer_event(b, fid)["state"], CANCELLED)

    def check_end(self, ev, end):
        state, errors = end
        self.assertEqual(ev["state"], state, ev)
        if errors is not None:
            self.assertIn(ev["error"], errors, ev)

    # ---- resuming ----------------------------------------------------------------------

    def restart(self, copy):
        """The copy started again on its host, in its folder, with its id."""
        again = self.start(copy.name, copy.host, keep_settings=True)
        self.assertEqual(again.id, copy.id)
        return again

    def accept_resumed(self, receiver, fid, since):
        """Accepts fid; returns (its offset, the completed receive event)."""
        receiver.command(f"accept {fid}")
        done_at = receiver.wait_index(lambda e: ended(fid)(e), since=since, timeout=60)
        done = receiver.events[done_at]
        self.assertEqual(done["state"], COMPLETED, done)
        if done["offset"] > 0:
            # The kept bytes were hashed before the answer went, and it showed.
            first = receiver.wait_index(of(fid, state=ACTIVE), since=since)
            self.assertTrue(receiver.events[first]["state_text"].startswith("Checking the "),
                            receiver.events[first])
        return done["offset"], done

    def test_killed_receiver_resumes_after_the_sender_retries_by_itself(self):
        a, b = self.pair()
        fid, part = self.slow_transfer(a, b)
        src = Path(last_transfer_event(a, fid)["path"])
        # About half way.
        b.wait_event(lambda e: of(fid, state=ACTIVE)(e) and e["done"] > SLOW_SIZE // 2, timeout=30)
        b.proc.kill()
        b.proc.wait()
        self.assertEqual(a.wait_event(ended(fid), timeout=40)["error"], SEND_LOST)
        kept = part.stat().st_size
        ma = a.mark()
        t0 = time.monotonic()
        b = self.restart(b)
        # Back online: the sender offers the file again by itself, once.
        again = b.wait_event(lambda e: e["event"] == "file-offer", timeout=30)
        resumed_after = time.monotonic() - t0
        offset, done = self.accept_resumed(b, again["fid"], 0)
        self.assertGreater(offset, SLOW_SIZE // 3)
        self.assertLessEqual(offset, kept)
        self.assertEqual(done["path"], str(part)[:-len(".part")])
        self.assertEqual(sha256(done["path"]), sha256(src))
        self.assertEqual(files_under(b.downloads), {Path(done["path"]).name})
        sent = a.wait_event(ended(again["fid"]), since=ma)
        self.assertEqual((sent["state"], sent["offset"]), (COMPLETED, offset))
        print(f"\nresume: {SLOW_SIZE - offset} of {SLOW_SIZE} bytes moved after the restart "
              f"({(SLOW_SIZE - offset) / SLOW_SIZE:.2f}); offer {resumed_after:.2f} s after the "
              f"receiver was started", file=sys.stderr)

    def test_a_receiver_killed_as_the_data_begins_resumes_in_its_partial_file(self):
        # Killed within its first second: the record was written before the
        # first byte, so the .part is neither orphaned nor passed over for a
        # whole new "NAME (1)".
        a, b = self.pair()
        fid, part = self.slow_transfer(a, b)
        src = Path(last_transfer_event(a, fid)["path"])
        b.proc.kill()
        b.proc.wait()
        kept = part.stat().st_size
        self.assertGreater(kept, 0)
        # The sender goes too: only the offer below brings the file again,
        # once both copies know each other.
        a.proc.kill()
        a.proc.wait()
        b, a = self.restart(b), self.restart(a)
        for me, other in ((a, b), (b, a)):
            me.wait_peers(lambda t, i=other.id: i in t and t[i]["online"])
        mb = b.mark()
        offset, done = self.accept_resumed(b, self.offer(a, b, src), mb)
        self.assertGreater(offset, 0)
        self.assertLessEqual(offset, kept)
        self.assertEqual(done["path"], str(part)[:-len(".part")])
        self.assertEqual(sha256(done["path"]), sha256(src))
        self.assertEqual(files_under(b.downloads), {Path(done["path"]).name})

    def test_a_folder_whose_send_broke_is_sent_again_from_its_kept_zip(self):
        a, b = self.pair()
        self.throttle(a.host)
        src = a.dir / "Album"
        write_random(src / "big.bin", SLOW_SIZE)
        ma, mb = a.mark(), b.mark()
        a.command(f"offer {b.id} {src}")
        packed = a.wait_event(lambda e: e["event"] in ("folder-packed", "error"), since=ma)
        self.assertEqual(packed["event"], "folder-packed", packed)
        zip_path = Path(packed["zip"])
        fid = b.wait_event(lambda e: e["event"] == "file-offer", since=mb)["fid"]
        b.command(f"accept {fid}")
        b.wait_event(lambda e: of(fid, state=ACTIVE)(e) and e["done"] > SLOW_SIZE // 3, timeout=30)
        b.proc.kill()
        b.proc.wait()
        self.assertEqual(a.wait_event(ended(fid), timeout=40)["error"], SEND_LOST)
        # Lost, and to be retried: the packed folder stays.
        self.assertTrue(zip_path.exists())

        b = self.restart(b)
        again = b.wait_event(lambda e: e["event"] == "file-offer", timeout=30)
        self.assertEqual(again["file"], "Album.zip")
        # The retry by itself is under way: another one offers nothing.
        m = a.mark()
        a.command(f"retry {fid}")
        err = a.wait_event(lambda e: e["event"] == "error", since=m)
        self.assertEqual(err["text"], f"Cannot retry {fid}: It is being offered again already, "
                                      f"as transfer {again['fid']}")
        offset, done = self.accept_resumed(b, again["fid"], 0)
        self.assertGreater(offset, 0)
        sent = a.wait_event(ended(again["fid"]))
        self.assertEqual(sent["state"], COMPLETED, sent)
        # The chain has ended: the packed folder is gone, and the receiver
        # got the one offer only.
        self.assertFalse(zip_path.exists())
        self.assertEqual([e["fid"] for e in b.events if e["event"] == "file-offer"], [again["fid"]])
        self.assertEqual(files_under(b.downloads), {"Album.zip"})

    def test_killed_sender_offers_again_and_the_receiver_resumes_unless_the_file_changed(self):
        a, b = self.pair()
        for changed in (False, True):
            with self.subTest(changed=changed):
                fid, part = self.slow_transfer(a, b)
                src = Path(last_transfer_event(a, fid)["path"])
                b.wait_event(lambda e: of(fid, state=ACTIVE)(e) and e["done"] > SLOW_SIZE // 4,
                             timeout=30)
                a.proc.kill()
                a.proc.wait()
                self.assertEqual(b.wait_event(ended(fid), timeout=40)["error"], CONN_LOST)
                # A restarted sender knows nothing of the old transfer: the
                # receiver's retry is ignored, a new offer resumes.
                if changed:
                    with open(src, "r+b") as f:
                        f.write(os.urandom(4096))
                a = self.restart(a)
                for me, other in ((a, b), (b, a)):
                    me.wait_peers(lambda t, i=other.id: i in t and t[i]["online"])
                b.command(f"retry {fid}")
                mb = b.mark()
                new = self.offer(a, b, src)
                offset, done = self.accept_resumed(b, new, mb)
                if changed:
                    self.assertEqual(offset, 0)
                else:
                    self.assertGreater(offset, 0)
                self.assertEqual(done["path"], str(part)[:-len(".part")])
                self.assertEqual(sha256(done["path"]), sha256(src))
                self.assertFalse(part.exists())

    def test_an_older_sender_that_ignores_the_offset_still_gives_a_whole_file(self):
        b = self.start("bob", 2)
        fake_id, fake_port, size = "older-" + uuid.uuid4().hex[:8], 50011, 60000
        data = "".join(chr(65 + i % 26) for i in range(size))
        # What an earlier receive of this file left: half of it, other bytes.
        save = b.downloads / "old.bin"
        Path(str(save) + ".part").write_bytes(b"z" * (size // 2))
        (b.dir / "partials.json").write_text(json.dumps({"partials": [
            {"peer": fake_id, "file": "old.bin", "size": size, "written": size // 2,
             "path": str(save), "time": int(time.time())}]}))
        fid = uuid.uuid4().hex
        b.command("quit")  # the index is read at start
        b.proc.wait(10)
        b = self.restart(b)
        job = {"to": [address(b.host), b.tcp], "listen": fake_port, "seconds": 30,
               "hello": message(fake_id, "ping", fake_port),
               "offers": [{"offer": message(fake_id, "fileoffer", fake_port, fid=fid, file="old.bin", size=size),
                           "filedata": message(fake_id, "filedata", fake_port, fid=fid, size=size),
                           "data": data}]}
        result = {}
        th = threading.Thread(target=lambda: result.update(self.fake(1, "offer", job)))
        th.start()
        b.wait_event(lambda e: e["event"] == "file-offer" and e["fid"] == fid, timeout=20)
        b.command(f"accept {fid}")
        th.join(60)
        self.assertEqual(result["offsets"][fid], size // 2)  # it was asked to resume
        done = b.wait_event(ended(fid), timeout=20)
        self.assertEqual((done["state"], done["offset"]), (COMPLETED, 0), done)
        self.assertEqual(Path(done["path"]), save)
        self.assertEqual(save.read_bytes(), data.encode())

    # ---- faults ------------------------------------------------------------------------

    def test_download_folder_removed_mid_transfer_fails_both_sides(self):
        a, b = self.pair()
        fid, part = self.slow_transfer(a, b)
        shutil.rmtree(b.downloads)
        got = b.wait_event(ended(fid), timeout=60)
        self.assertEqual((got["state"], got["error"]),
                         (FAILED, f"The download folder {b.downloads} was removed while receiving"), got)
        sent = a.wait_event(ended(fid), timeout=30)
        self.assertEqual((sent["state"], sent["error"]), (FAILED, NOT_CONFIRMED), sent)
        self.assertFalse(b.downloads.exists())

    # ---- raw fake peers ------------------------------------------------------------------

    def test_file_data_nobody_accepted_is_refused(self):
        a, b = self.pair()
        used = self.offer(a, b, write_random(a.dir / "out" / "used.bin", 5000))
        b.command(f"accept {used}")
        self.assertEqual(b.wait_event(ended(used))["state"], COMPLETED)
        waiting = self.offer(a, b, write_random(a.dir / "out" / "waiting.bin", 5000))
        before = {p.name: p.read_bytes() for p in b.downloads.iterdir()}

        m = b.mark()
        fids = {"never offered": uuid.uuid4().hex, "not accepted": waiting, "already used": used}
        frames = [{"frame": message("fake-" + uuid.uuid4().hex[:8], "filedata", 50001, fid=fid, size=5000),
                   "answer": True} for fid in fids.values()]
        results = self.fake(1, "send", {"to": [address(b.host), b.tcp], "frames": frames})
        for case, result in zip(fids, results):
            with self.subTest(case=case):
                self.assertEqual(result, "closed")

        table = {}
        mt = b.mark()
        b.command("transfers")
        b.wait_event(lambda e: e["event"] == "transfers-end", since=mt)
        for e in b.events[mt:]:
            if e["event"] == "transfer":
                table[e["fid"]] = e["state"]
        self.assertEqual(table, {used: COMPLETED, waiting: WAITING})
        self.assertFalse([e for e in b.events[m:mt] if e["event"] == "transfer"])
        self.assertEqual({p.name: p.read_bytes() for p in b.downloads.iterdir()}, before)

    def test_answers_from_another_peer_are_ignored(self):
        a, b = self.pair()
        src = write_random(a.dir / "out" / "mine.bin", 300000)
        fid = self.offer(a, b, src)
        intruder = "intruder-" + uuid.uuid4().hex[:8]
        m = a.mark()
        frames = [{"frame": message(intruder, kind, 50001, fid=fid), "answer": False}
                  for kind in ("fileaccept", "filedecline", "filecancel")]
        self.fake(2, "send", {"to": [address(a.host), a.tcp], "frames": frames})
        # The intruder is heard (it becomes a peer), its answers are not.
        a.wait_event(lambda e: e["event"] == "peer-changed" and e["id"] == intruder, since=m)
        time.sleep(0.5)
        mt = a.mark()
        a.command("transfers")
        a.wait_event(lambda e: e["event"] == "transfers-end", since=mt)
        mine = [e for e in a.events[mt:] if e["event"] == "transfer" and e["fid"] == fid]
        self.assertEqual([e["state"] for e in mine], [WAITING])
        self.assertFalse([e for e in a.events[m:mt] if of(fid)(e)], "the intruder changed the transfer")

        b.command(f"accept {fid}")
        got = b.wait_event(ended(fid))
        self.assertEqual(got["state"], COMPLETED, got)
        self.assertEqual(sha256(got["path"]), sha256(src))
        self.assertEqual(a.wait_event(ended(fid))["state"], COMPLETED)

    def test_hostile_file_names_stay_in_the_download_folder(self):
        b = self.start("bob", 2, args=("--accept-files",))
        long_name = "n" * 10000
        # (offered name, name shown, sent with data)
        cases = [
            ("..\\..\\x.exe", "x.exe", True),
            ("/etc/passwd", "passwd", False),
            ("C:\\Users\\x\\secret.txt", "secret.txt", True),
            ("..", "file", True),
            ("...", "...", True),
            ("nul\0byte.txt", "nul_byte.txt", True),
            (long_name, long_name, True),
        ]
        fake_id, fake_port = "fake-" + uuid.uuid4().hex[:8], 50111
        offers = {}
        for offered, shown, with_data in cases:
            fid = uuid.uuid4().hex
            data = f"contents of {shown[:20]!r} {fid}"
            offers[fid] = (offered, shown, with_data, data)
        job = {
            "to": [address(b.host), b.tcp], "listen": fake_port, "seconds": 30,
            "hello": message(fake_id, "ping", fake_port),
            "offers": [{"offer": message(fake_id, "fileoffer", fake_port, fid=fid, file=o[0], size=len(o[3])),
                        "filedata": message(fake_id, "filedata", fake_port, fid=fid, size=len(o[3])) if o[2] else None,
                        "data": o[3]} for fid, o in offers.items()],
        }
        before = files_under(self.root)
        m = b.mark()
        result = self.fake(1, "offer", job)

        self.assertEqual(b.peers()[fake_id]["address"], address(1))
        for fid, (offered, shown, with_data, data) in offers.items():
            with self.subTest(offered=offered[:30]):
                got = b.wait_event(lambda e: e["event"] == "file-offer" and e["fid"] == fid, since=m)
                self.assertEqual((got["file"], got["size"], got["from"]), (shown, len(data), fake_id))
                self.assertIn(fid, result["accepted"])
                if not with_data:
                    continue
                ack = result["acks"].get(fid)
                self.assertIsInstance(ack, dict, result)
                end = b.wait_event(ended(fid))
                if shown == long_name and not ack.get("ok"):
                    # Too long for the file system: refused, nothing left.
                    self.assertEqual(end["state"], FAILED, end)
                    continue
                self.assertEqual((ack.get("type"), ack.get("fid"), ack.get("ok")), ("fileack", fid, True))
                self.assertEqual(end["state"], COMPLETED, end)
                self.assertEqual(Path(end["path"]), b.downloads / shown)
                self.assertEqual((b.downloads / shown).read_text(), data)

        new = files_under(self.root) - before
        outside = [p for p in new if Path(p).parent != Path("bob/downloads")]
        self.assertEqual(outside, [], "files written outside the download folder")


if __name__ == "__main__":
    vlcli.require_private_netns(hosts=2)
    unittest.main(argv=vlcli.strip_own_args())
