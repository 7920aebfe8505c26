"""The relay web service (services/relay/api.php) under php -S on 127.0.0.1,
spoken to as copies of the program do. Run under tests/support/vlns run.
VL_RELAY_STACK=fpm runs the same tests on nginx with two php-fpm nodes;
under pgcluster.py they run on PostgreSQL."""

import base64
import glob
import os
import sqlite3
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relaytest import Client, FpmServer, RelayServer, fpm_binary, require_php_or_skip  # noqa: E402

KEY = "k3y-for-tests"


def new_fid():
    return str(uuid.uuid4())


def php_array(cfg):
    import json
    return "json_decode(%s, true)" % ("'" + json.dumps(cfg).replace("\\", "\\\\").replace("'", "\\'") + "'")


class RelayCase(unittest.TestCase):
    settings = {}

    @classmethod
    def setUpClass(cls):
        settings = dict({"access_key": KEY}, **cls.settings)
        if os.environ.get("VL_RELAY_STACK") == "fpm":
            cls.server = FpmServer(settings, nodes=2)
        else:
            cls.server = RelayServer(settings, workers=8)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def client(self, **kw):
        c = Client(self.server.port, key=KEY, **kw)
        self.addCleanup(c.close)
        return c

    def ok(self, answer, status=200):
        self.assertEqual(answer.status, status, answer)
        if answer.headers.get("content-type", "").startswith("application/json"):
            return answer.json
        return answer

    def tearDown(self):
        # Warnings or fatal errors of PHP end up in the server's log.
        log = self.server.log_text()
        self.assertNotRegex(log, r"PHP (Warning|Fatal|Notice|Deprecated)|velmora relay:", log)


class Refusals(RelayCase):
    def test_credentials_and_requests_that_are_refused(self):
        known = self.client()
        self.ok(known.poll())
        good = {"X-VL-Key": KEY, "X-VL-Id": str(uuid.uuid4()), "X-VL-Secret": "s" * 64}
        cases = [
            ("wrong key", dict(good, **{"X-VL-Key": "nope"}), 403),
            ("empty key", dict(good, **{"X-VL-Key": ""}), 403),
            ("no key header", {k: v for k, v in good.items() if k != "X-VL-Key"}, 403),
            ("empty id", dict(good, **{"X-VL-Id": ""}), 403),
            ("id with a slash", dict(good, **{"X-VL-Id": "../etc"}), 403),
            ("id too long", dict(good, **{"X-VL-Id": "a" * 65}), 403),
            ("empty secret", dict(good, **{"X-VL-Secret": ""}), 403),
            ("another secret for a known id", dict(good, **{"X-VL-Id": known.id, "X-VL-Secret": "x" * 64}), 403),
        ]
        for what, headers, status in cases:
            with self.subTest(what):
                a = known.request("POST", "poll", body=b"{}", headers=headers)
                self.assertEqual(a.status, status, a)
                self.assertTrue(a.headers["content-type"].startswith("application/json"))
                self.assertIsInstance(a.json["error"], str)
        # The refusal bound nothing: the id still works with its own secret,
        # and the fresh id of the good headers binds its secret on first use.
        self.ok(known.poll())
        self.ok(known.request("POST", "poll", body=b"{}", headers=dict(good)))
        a = known.request("POST", "poll", body=b"{}", headers=dict(good, **{"X-VL-Secret": "t" * 64}))
        self.assertEqual(a.status, 403, a)

    def test_unknown_action_wrong_method_and_bad_bodies(self):
        c = self.client()
        cases = [
            ("GET", "frobnicate", "", None, 400),
            ("POST", "", "", b"{}", 400),
            ("GET", "poll", "", None, 405),
            ("POST", "download", "&fid=%s&offset=0" % new_fid(), b"", 405),
            ("POST", "poll", "", b"{not json", 400),
            ("POST", "poll", "", b"[1,2]", 400),
            ("POST", "send", "", b'{"to":"%s","data":"text"}' % c.id.encode(), 400),
            ("POST", "send", "", b'{"to":"../x","data":{}}', 400),
            ("POST", "send", "", b'{"to":"%s","data":{"t":"%s"}}' % (c.id.encode(), b"x" * 70000), 413),
            ("POST", "upload", "&fid=%s&to=%s&size=-1&offset=0" % (new_fid(), c.id), b"", 400),
            ("POST", "upload", "&fid=%s&to=%s&size=5&offset=0" % (new_fid(), c.id), b"123456", 400),
            ("GET", "download", "&fid=../../x&offset=0", None, 400),
        ]
        for method, action, query, body, status in cases:
            with self.subTest(method=method, action=action, query=query, body=(body or b"")[:40]):
                a = c.request(method, action, query, body)
                self.assertEqual(a.status, status, a)
                self.assertTrue(a.headers["content-type"].startswith("application/json"))
                self.assertIn("error", a.json)


class Presence(RelayCase):
    def test_poll_lists_recent_users_of_the_same_group_only(self):
        group = "team-" + uuid.uuid4().hex
        me, mate, away = self.client(), self.client(), self.client()
        invisible, stranger, gone = self.client(), self.client(), self.client()
        self.ok(mate.poll(name="Mate", host="box", group=group, status=0))
        self.ok(away.poll(name="Away", host="lap", group=group, status=1))
        self.ok(invisible.poll(name="Ghost", group=group, status=3))
        self.ok(stranger.poll(name="Other", group="elsewhere-" + group))
        self.ok(gone.poll(name="Gone", group=group))
        self.ok(gone.depart())
        answer = self.ok(me.poll(name="Me", group=group))
        self.assertEqual(answer["msgs"], [])
        self.assertEqual(answer["max_chunk"], 4194304)  # newer clients upload this much at once
        self.assertEqual(answer["upload_ahead"], 2)     # and this many chunks past what is held
        self.assertEqual(answer["resume"], 1)           # and that a transfer may begin past 0
        self.assertEqual(sorted(answer["peers"], key=lambda p: p["name"]), [
            {"id": away.id, "name": "Away", "host": "lap", "status": 1},
            {"id": mate.id, "name": "Mate", "host": "box", "status": 0},
        ])
        # Coming back after departing, or turning visible, lists a user again;
        # a name change shows at once.
        self.ok(gone.poll(name="Back", group=group))
        self.ok(invisible.poll(name="Ghost", group=group, status=2))
        self.ok(mate.poll(name="Mate renamed", host="box", group=group))
        names = sorted(p["name"] for p in self.ok(me.poll(name="Me", group=group))["peers"])
        self.assertEqual(names, ["Away", "Back", "Ghost", "Mate renamed"])


class Messages(RelayCase):
    def test_send_delivers_in_seq_order_with_the_sender_as_from_and_ack_deletes(self):
        alice, bob, carol = self.client(), self.client(), self.client()
        for c in (alice, bob, carol):
            self.ok(c.poll())
        sent = [
            (alice, {"type": "msg", "id": "m1", "text": "hi \u00e9\u4e2d", "from": carol.id, "extra": {}}),
            (carol, {"type": "filecancel", "fid": new_fid()}),
            (alice, {"type": "fileack", "fid": new_fid(), "ok": False, "error": "disk full", "n": [1, 2.5, None]}),
        ]
        for sender, data in sent:
            self.ok(sender.send(bob.id, data))
        msgs = self.ok(bob.poll())["msgs"]
        self.assertEqual([m["seq"] for m in msgs], sorted({m["seq"] for m in msgs}))
        for m, (sender, data) in zip(msgs, sent):
            self.assertEqual(m["data"], dict(data, **{"from": sender.id}))
        self.assertEqual(len(msgs), 3)
        # Nothing is acknowledged yet: the same messages again.
        self.assertEqual(self.ok(bob.poll())["msgs"], msgs)
        # Other recipients have their own numbering; the sender gets nothing.
        self.ok(alice.send(carol.id, {"type": "msg", "text": "to carol"}))
        self.assertEqual([m["data"]["text"] for m in self.ok(carol.poll())["msgs"]], ["to carol"])
        self.assertEqual(self.ok(alice.poll())["msgs"], [])

        rest = self.ok(bob.poll(ack=msgs[0]["seq"]))["msgs"]
        self.assertEqual(rest, msgs[1:])
        self.assertEqual(self.ok(bob.poll(ack=msgs[-1]["seq"]))["msgs"], [])
        # Numbers go on increasing after everything was acknowledged.
        self.ok(alice.send(bob.id, {"type": "msg", "text": "later"}))
        later = self.ok(bob.poll(ack=msgs[-1]["seq"]))["msgs"]
        self.assertEqual([m["data"]["text"] for m in later], ["later"])
        self.assertGreater(later[0]["seq"], msgs[-1]["seq"])

    def test_a_message_to_a_user_never_seen_waits_for_that_user(self):
        alice = self.client()
        newcomer_id = str(uuid.uuid4())
        self.ok(alice.send(newcomer_id, {"type": "msg", "text": "welcome"}))
        self.ok(alice.send(newcomer_id, {"type": "msg", "text": "again"}))
        newcomer = self.client(id=newcomer_id)
        msgs = self.ok(newcomer.poll())["msgs"]
        self.assertEqual([(m["data"]["text"], m["data"]["from"]) for m in msgs],
                         [("welcome", alice.id), ("again", alice.id)])
        # The first caller bound its secret: nobody else can read as that id.
        thief = self.client(id=newcomer_id)
        self.assertEqual(thief.poll().status, 403)


class FirstPoll(RelayCase):
    # Every new id counts against its address, as on a relay with the defaults.
    settings = {"max_new_ids_per_hour": 1000000}

    def test_a_first_poll_that_meets_a_send_to_the_same_id_claims_it(self):
        alice = self.client()
        self.ok(alice.poll())
        refused = []
        for i in range(60):
            newcomer = self.client()
            start = threading.Barrier(2)

            def send():
                start.wait()
                self.ok(alice.send(newcomer.id, {"type": "msg", "text": "hi %d" % i}))

            t = threading.Thread(target=send)
            t.start()
            start.wait()
            a = newcomer.poll()
            t.join(10)
            if a.status != 200:
                refused.append(a)
                continue
            # The message is there, now or at the next poll, and the id is bound.
            msgs = a.json["msgs"] or self.ok(newcomer.poll())["msgs"]
            self.assertEqual([m["data"]["text"] for m in msgs], ["hi %d" % i])
            self.assertEqual(self.client(id=newcomer.id).poll().status, 403)
        self.assertEqual(refused, [])


class HeldPolls(RelayCase):
    # One poll may be held at once, for at most 3 s.
    settings = {"max_waiting_polls": 1, "max_poll_wait": 3}

    def timed_poll(self, client, **kw):
        t0 = time.monotonic()
        answer = self.ok(client.poll(**kw))
        return answer, time.monotonic() - t0

    def held_in_background(self, client, **kw):
        result = {}
        t = threading.Thread(target=lambda: result.update(zip(("answer", "seconds"), self.timed_poll(client, **kw))))
        t.start()
        return t, result

    def test_a_held_poll_answers_as_soon_as_a_message_arrives(self):
        group = "held-" + uuid.uuid4().hex
        alice, bob = self.client(), self.client()
        self.ok(alice.poll(group=group, name="Alice"))
        self.ok(bob.poll(group=group))
        t, held = self.held_in_background(bob, group=group, wait=3)
        time.sleep(0.4)
        sent = time.monotonic()
        self.ok(alice.send(bob.id, {"type": "fileoffer", "fid": "f1"}))
        t.join(10)
        # Held until the message came, then answered with it well before its 3 s.
        self.assertGreater(held["seconds"], 0.3)
        self.assertLess(time.monotonic() - sent, 1.5)
        answer = held["answer"]
        self.assertEqual(set(answer), {"msgs", "peers", "max_chunk", "upload_ahead", "resume", "keys"})
        self.assertEqual([(m["data"]["type"], m["data"]["from"]) for m in answer["msgs"]], [("fileoffer", alice.id)])
        self.assertEqual([p["name"] for p in answer["peers"]], ["Alice"])
        # Undelivered messages are answered at once, wait or not.
        _, seconds = self.timed_poll(bob, group=group, wait=3)
        self.assertLess(seconds, 1.5)

    def test_waits_are_capped_and_only_so_many_are_held(self):
        first, second = self.client(), self.client()
        for c in (first, second):
            self.ok(c.poll())
        # Nothing comes: held for max_poll_wait, whatever was asked.
        t, held = self.held_in_background(first, wait=3600)
        time.sleep(0.5)
        # The one slot is taken: this poll is answered at once, as without a wait.
        answer, seconds = self.timed_poll(second, wait=3)
        self.assertLess(seconds, 1.0)
        self.assertEqual(answer["msgs"], [])
        t.join(10)
        self.assertGreater(held["seconds"], 2.8)
        self.assertLess(held["seconds"], 5.0)
        self.assertEqual(held["answer"]["msgs"], [])
        # The slot is free again; without "wait" nothing is held.
        _, seconds = self.timed_poll(second, wait=1)
        self.assertGreater(seconds, 0.9)
        _, seconds = self.timed_poll(second)
        self.assertLess(seconds, 0.8)
        for bad in ("-1", "x", "1.5", ""):
            with self.subTest(wait=bad):
                a = second.poll(wait=bad)
                self.assertEqual(a.status, 400, a)


class WaitingTransfers(RelayCase):
    # Two waits of one user, three in all.
    settings = {"max_waiting_transfers": 3, "max_waiting_transfers_per_user": 2, "download_wait": 2,
                "upload_wait": 2, "max_buffer": 100000}

    def once(self, who, call):
        """call(client) on a connection of its own for who."""
        c = Client(self.server.port, KEY, who.id, who.secret)
        try:
            return call(c)
        finally:
            c.close()

    def timed(self, call):
        t0 = time.monotonic()
        a = call()
        return a, time.monotonic() - t0

    def holding(self, calls):
        """Starts the calls one after the other, each on its own connection,
        so that each has a worker to itself; returns a function that waits
        for them and gives [(answer, seconds)]."""
        out = [None] * len(calls)
        threads = []
        for i, call in enumerate(calls):
            threads.append(threading.Thread(target=lambda i=i, call=call: out.__setitem__(i, self.timed(call))))
            threads[-1].start()
            time.sleep(0.3)

        def results():
            for t in threads:
                t.join(30)
            return out
        return results

    def test_one_user_holds_at_most_her_share_of_the_workers(self):
        sender, hog, other = self.client(), self.client(), self.client()
        for c in (sender, hog, other):
            self.ok(c.poll())
        waiting, hogs_own = new_fid(), new_fid()
        self.ok(sender.upload(waiting, hog.id, 10000, 0, b"x" * 1000))
        self.ok(hog.upload(hogs_own, other.id, 1000000, 0, b"y" * 100000))  # its buffer is full
        for what, call, quick in [
            # Nothing new to download: two wait, the others answer at once with what there is.
            ("downloads", lambda: self.once(hog, lambda c: c.download(waiting, 1000)),
             lambda a: (a.status, a.body, a.headers.get("x-vl-avail")) == (200, b"", "1000")),
            # No room for the upload: two wait, the others are told to come again, with what is held.
            ("uploads", lambda: self.once(hog, lambda c: c.upload(hogs_own, other.id, 1000000, 100000, b"z" * 50000)),
             lambda a: (a.status, a.json.get("size")) == (429, 100000)),
        ]:
            with self.subTest(what):
                held = self.holding([call, call])
                for _ in range(4):
                    a, seconds = self.timed(call)
                    self.assertLess(seconds, 1.0, a)
                    self.assertTrue(quick(a), a)
                # Another user is served at once meanwhile.
                _, seconds = self.timed(other.poll)
                self.assertLess(seconds, 1.0)
                for a, seconds in held():
                    self.assertGreater(seconds, 1.5, a)
                    self.assertIn(a.status, (200, 409), a)
        # The slots are free again, for this user too.
        _, seconds = self.timed(lambda: hog.download(waiting, 1000))
        self.assertGreater(seconds, 1.5)

    def test_waits_of_all_users_together_are_capped(self):
        users = [self.client() for _ in range(3)]
        sender = self.client()
        for c in users + [sender]:
            self.ok(c.poll())
        fids = [new_fid() for _ in users]
        for fid, c in zip(fids, users):
            self.ok(sender.upload(fid, c.id, 10000, 0, b"x" * 1000))
        # The first user takes her two, the second one: the third finds none left.
        first = lambda: self.once(users[0], lambda c: c.download(fids[0], 1000))  # noqa: E731
        held = self.holding([first, first, lambda: users[1].download(fids[1], 1000)])
        a, seconds = self.timed(lambda: users[2].download(fids[2], 1000))
        self.assertLess(seconds, 1.0)
        self.assertEqual((a.status, a.body), (200, b""))
        for a, seconds in held():
            self.assertGreater(seconds, 1.5, a)


class Files(RelayCase):
    settings = {"max_buffer": 4 * 1024 * 1024, "max_download": 1048576}

    def pair(self):
        up, down = self.client(), self.client()
        self.ok(up.poll())
        self.ok(down.poll())
        return up, down

    def test_upload_and_download_in_chunks(self):
        up, down = self.pair()
        data = os.urandom(700001)
        fid = new_fid()
        got = bytearray()
        self.assertEqual(down.download(fid, 0).status, 404)  # not started yet
        chunk = 262144
        for off in range(0, len(data), chunk):
            answer = self.ok(up.upload(fid, down.id, len(data), off, data[off:off + chunk]))
            self.assertEqual(answer["size"], min(off + chunk, len(data)))
            a = self.ok(down.download(fid, len(got)))
            self.assertEqual(a.headers["content-type"], "application/octet-stream")
            self.assertEqual(int(a.headers["x-vl-total"]), len(data))
            self.assertEqual(int(a.headers["x-vl-avail"]), answer["size"])
            got += a.body
            # Nothing new: an empty answer, still with the headers.
            a = self.ok(down.download(fid, len(got)))
            self.assertEqual((a.body, int(a.headers["x-vl-avail"])), (b"", len(got)))
        self.assertEqual(bytes(got), data)
        # Bytes before the last download offset are gone, the rest is still there.
        self.assertEqual(down.download(fid, 0).status, 416)
        self.ok(down.filedone(fid))
        self.assertEqual(down.download(fid, len(data)).status, 404)
        # A late repeat of an upload after the receiver finished ends quietly.
        self.assertEqual(self.ok(up.upload(fid, down.id, len(data), 0, data[:chunk]))["size"], len(data))

    def test_download_answers_are_bounded_and_can_be_repeated(self):
        up, down = self.pair()
        data = os.urandom(3 * 1024 * 1024 + 5)
        fid = new_fid()
        for off in range(0, len(data), 1048576):
            self.ok(up.upload(fid, down.id, len(data), off, data[off:off + 1048576]))
        got = bytearray()
        while len(got) < len(data):
            a = self.ok(down.download(fid, len(got)))
            self.assertLessEqual(len(a.body), 1048576)
            # An answer lost on the way is asked for again at the same offset.
            self.assertEqual(self.ok(down.download(fid, len(got))).body, a.body)
            got += a.body
        self.assertEqual(bytes(got), data)

    def test_uploads_sent_ahead_wait_for_the_ones_before_them(self):
        up, down = self.pair()
        beside = Client(self.server.port, KEY, up.id, up.secret)  # a second connection of the sender
        self.addCleanup(beside.close)
        data = os.urandom(300000)
        fid = new_fid()
        n = 100000
        self.assertEqual(self.ok(up.upload(fid, down.id, len(data), 0, data[:n]))["size"], n)
        result = {}
        t = threading.Thread(target=lambda: result.update(
            a=beside.upload(fid, down.id, len(data), 2 * n, data[2 * n:], ahead=True)))
        t.start()
        time.sleep(0.3)
        self.assertTrue(t.is_alive(), "the upload past what is held waits")
        self.assertIn(self.ok(up.upload(fid, down.id, len(data), n, data[n:2 * n], ahead=True))["size"], (2 * n, 3 * n))
        t.join(10)
        self.assertEqual(self.ok(result["a"])["size"], 3 * n)
        got = bytearray()
        while len(got) < len(data):
            got += self.ok(down.download(fid, len(got))).body
        self.assertEqual(bytes(got), data)

        # Without "ahead", or further ahead than two chunks (4 MiB each): a gap at once.
        fid = new_fid()
        size = 20 << 20
        self.ok(up.upload(fid, down.id, size, 0, b"x" * 1000))
        for offset, ahead in ((2000, False), (1000 + (8 << 20) + 1, True)):
            with self.subTest(offset=offset, ahead=ahead):
                t0 = time.monotonic()
                gap = up.upload(fid, down.id, size, offset, b"y" * 1000, ahead=ahead)
                self.assertEqual((gap.status, gap.json["size"]), (409, 1000), gap)
                self.assertLess(time.monotonic() - t0, 1.0)

    def test_empty_file(self):
        up, down = self.pair()
        fid = new_fid()
        self.assertEqual(self.ok(up.upload(fid, down.id, 0, 0, b""))["size"], 0)
        a = self.ok(down.download(fid, 0))
        self.assertEqual((a.body, a.headers["x-vl-total"], a.headers["x-vl-avail"]), (b"", "0", "0"))

    def test_repeated_upload_replaces_and_a_gap_is_refused(self):
        up, down = self.pair()
        fid = new_fid()
        size = 1000
        a, b, c = b"a" * 300, b"b" * 300, b"c" * 200
        self.assertEqual(self.ok(up.upload(fid, down.id, size, 0, a))["size"], 300)
        self.assertEqual(self.ok(up.upload(fid, down.id, size, 0, b))["size"], 300)   # same request twice
        self.assertEqual(self.ok(up.upload(fid, down.id, size, 100, c))["size"], 300)  # inside what is held
        self.assertEqual(self.ok(up.upload(fid, down.id, size, 250, c))["size"], 450)  # overlapping the end
        gap = up.upload(fid, down.id, size, 600, b"d" * 100)
        self.assertEqual(gap.status, 409, gap)
        self.assertEqual(gap.json["size"], 450)
        self.assertIn("error", gap.json)
        expected = b"b" * 100 + b"c" * 150 + b"c" * 200
        self.assertEqual(self.ok(down.download(fid, 0)).body, expected)
        # Below what the receiver has taken, only the part above it counts.
        self.ok(down.download(fid, 400))
        self.assertEqual(self.ok(up.upload(fid, down.id, size, 350, b"e" * 150))["size"], 500)
        self.assertEqual(self.ok(down.download(fid, 400)).body, b"e" * 100)

    def test_only_the_parties_reach_a_transfer(self):
        up, down = self.pair()
        stranger = self.client()
        self.ok(stranger.poll())
        fid = new_fid()
        self.ok(up.upload(fid, down.id, 10, 0, b"12345"))
        for who, answer in [
            ("stranger downloads", stranger.download(fid, 0)),
            ("uploader downloads", up.download(fid, 0)),
            ("stranger says done", stranger.filedone(fid)),
            ("unknown transfer", down.download(new_fid(), 0)),
        ]:
            with self.subTest(who):
                self.assertEqual(answer.status, 404, answer)
                self.assertIn("error", answer.json)
        for what, answer, status in [
            ("another uploader", stranger.upload(fid, down.id, 10, 5, b"67890"), 403),
            ("other recipient", up.upload(fid, stranger.id, 10, 5, b"67890"), 400),
            ("other size", up.upload(fid, down.id, 11, 5, b"67890"), 400),
            ("unknown transfer past 0", up.upload(new_fid(), down.id, 10, 5, b"67890"), 409),
        ]:
            with self.subTest(what):
                self.assertEqual(answer.status, status, answer)
                self.assertIn("error", answer.json)
        self.assertEqual(self.ok(down.download(fid, 0)).body, b"12345")
        self.assertEqual(down.download(fid, 6).status, 416)
        # The sender may end it too.
        self.ok(up.filedone(fid))
        self.assertEqual(down.download(fid, 5).status, 404)

    def test_a_resumed_transfer_begins_at_its_start(self):
        up, down = self.pair()
        data = os.urandom(500000)
        n, chunk = 300000, 150000
        # Only an upload at the start it names makes a transfer past 0.
        for what, offset, start in [("no start", n, None), ("start elsewhere", n, n - 1),
                                    ("start at the end", len(data), len(data))]:
            with self.subTest(what):
                a = up.upload(new_fid(), down.id, len(data), offset, data[offset:offset + chunk], start=start)
                self.assertEqual((a.status, a.json["size"]), (409, 0), a)
        fid = new_fid()
        self.assertEqual(down.download(fid, n, start=n).status, 404)  # not begun yet: the receiver waits
        self.assertEqual(self.ok(up.upload(fid, down.id, len(data), n, data[n:n + chunk], start=n))["size"], n + chunk)
        # Later uploads go on as in any transfer, with or without the start.
        self.assertEqual(self.ok(up.upload(fid, down.id, len(data), n + chunk, data[n + chunk:]))["size"], len(data))
        a = self.ok(down.download(fid, n, start=n))
        self.assertEqual((int(a.headers["x-vl-total"]), int(a.headers["x-vl-avail"])), (len(data), len(data)))
        got = bytearray(a.body)
        while n + len(got) < len(data):
            got += self.ok(down.download(fid, n + len(got), start=n)).body
        self.assertEqual(bytes(got), data[n:])
        # Nothing below the start was ever held.
        self.assertEqual(down.download(fid, 0).status, 416)

    def test_a_download_that_expects_another_start_moves_nothing(self):
        up, down = self.pair()
        data = os.urandom(200000)
        n = 120000
        from_zero, from_n = new_fid(), new_fid()
        self.ok(up.upload(from_zero, down.id, len(data), 0, data))
        self.ok(up.upload(from_n, down.id, len(data), n, data[n:], start=n))
        for fid, asked, began in [(from_zero, n, 0), (from_n, 0, n), (from_n, n - 1, n)]:
            with self.subTest(began=began, asked=asked):
                a = down.download(fid, asked, start=asked)
                self.assertEqual((a.status, a.json["start"]), (409, began), a)
                self.assertIn("error", a.json)
        # The receiver that expected a resume takes the whole file instead: nothing was dropped.
        self.assertEqual(self.ok(down.download(from_zero, 0, start=0)).body, data)
        self.assertEqual(self.ok(down.download(from_n, n)).body, data[n:])


class FilesInDatabase(Files):
    settings = dict(Files.settings, file_store="database")


class RingStore(RelayCase):
    settings = {"max_buffer": 100000, "upload_wait": 0}

    def rings(self):
        return glob.glob(os.path.join(self.server.cfg["data_dir"], "*.ring"))

    def write_settings(self, **changes):
        self.server.cfg.update(changes)
        with open(os.path.join(self.server.root, "config.php"), "w") as f:
            f.write("<?php\nreturn %s;\n" % php_array(self.server.cfg))

    def test_bytes_wait_in_one_ring_file_of_max_buffer_bytes_that_goes_with_the_transfer(self):
        up, down = self.client(), self.client()
        self.ok(up.poll())
        self.ok(down.poll())
        data = os.urandom(450001)
        fid = new_fid()
        got = bytearray()
        off = 0
        while len(got) < len(data):
            # The sender runs up to the buffer's end, so the ring wraps at a
            # different place each round.
            while off < len(data):
                a = up.upload(fid, down.id, len(data), off, data[off:off + 70000])
                if a.status == 409:
                    break
                off = self.ok(a)["size"]
            if len(got) == 150000:
                # Held bytes keep their places when max_buffer changes.
                self.write_settings(max_buffer=64000)
            a = self.ok(down.download(fid, len(got)))
            got += a.body
            self.ok(down.download(fid, len(got)))  # frees what was read
            rings = self.rings()
            self.assertEqual(len(rings), 1, rings)
            self.assertLessEqual(os.path.getsize(rings[0]), 100000 + 16)
            self.assertEqual(os.stat(rings[0]).st_mode & 0o077, 0)
        self.assertEqual(bytes(got), data)
        if self.server.db_path:
            with sqlite3.connect(self.server.db_path) as db:
                self.assertEqual(db.execute("SELECT COUNT(*) FROM vl_chunks").fetchone()[0], 0)
        self.ok(down.filedone(fid))
        self.assertEqual(self.rings(), [])
        # A late repeat of an upload does not bring the file back.
        self.assertEqual(self.ok(up.upload(fid, down.id, len(data), 0, data[:1000]))["size"], len(data))
        self.assertEqual(self.rings(), [])
        # A file smaller than the buffer takes only its own size.
        fid = new_fid()
        self.ok(up.upload(fid, down.id, 1000, 0, b"x" * 1000))
        self.assertEqual(os.path.getsize(self.rings()[0]), 1000 + 16)
        self.ok(up.filedone(fid))
        self.assertEqual(self.rings(), [])


class SchemaUpgrade(RelayCase):
    def test_an_older_database_takes_resumed_transfers_and_keys(self):
        if not self.server.db_path:
            self.skipTest("made by hand in SQLite only")
        up, down = self.client(), self.client()
        self.ok(up.poll())
        self.ok(down.poll())
        data = os.urandom(50000)
        old = new_fid()
        self.ok(up.upload(old, down.id, len(data), 0, data[:20000]))
        with sqlite3.connect(self.server.db_path) as db:
            db.execute("ALTER TABLE vl_files DROP COLUMN began")
            db.execute("ALTER TABLE vl_users DROP COLUMN pubkey")
            db.execute("UPDATE vl_meta SET mval = 2 WHERE mkey = 'schema'")
        # The next request brings the tables up to date; a transfer under way goes on.
        self.ok(up.upload(old, down.id, len(data), 20000, data[20000:]))
        with sqlite3.connect(self.server.db_path) as db:
            self.assertEqual(db.execute("SELECT mval FROM vl_meta WHERE mkey = 'schema'").fetchone()[0], 4)
            self.assertEqual(db.execute("SELECT began FROM vl_files WHERE fid = ?", (old,)).fetchone()[0], 0)
        self.assertEqual(self.ok(down.download(old, 0, start=0)).body, data)
        fid = new_fid()
        self.ok(up.upload(fid, down.id, len(data), 30000, data[30000:], start=30000))
        self.assertEqual(self.ok(down.download(fid, 30000, start=30000)).body, data[30000:])
        # Users of the older tables published no key; a key now is listed.
        key = base64.b64encode(bytes(range(32))).decode()
        self.ok(up.poll(key=key))
        self.assertEqual([p.get("key") for p in self.ok(down.poll())["peers"]], [key])


class Quotas(RelayCase):
    settings = {"max_pending_per_sender": 3, "max_stored_per_sender": 150000, "max_buffer": 1000000,
                "upload_wait": 0, "max_new_ids_per_hour": 5}

    def test_one_sender_cannot_fill_a_queue_the_relay_or_the_id_table(self):
        # Each client below is a new id from this address: five in this hour.
        spammer, honest, bob, carol = self.client(), self.client(), self.client(), self.client()
        for c in (spammer, honest, bob, carol):
            self.ok(c.poll())

        # Messages: three per sender and recipient, then 429 for that sender only.
        for i in range(3):
            self.ok(spammer.send(bob.id, {"type": "msg", "text": str(i)}))
        refused = spammer.send(bob.id, {"type": "msg", "text": "more"})
        self.assertEqual(refused.status, 429, refused)
        self.assertIn("undelivered messages for this recipient", refused.json["error"])
        self.ok(spammer.send(carol.id, {"type": "msg", "text": "to someone else"}))
        self.ok(honest.send(bob.id, {"type": "msg", "text": "still gets through"}))
        msgs = self.ok(bob.poll())["msgs"]
        self.assertEqual(len(msgs), 4)
        self.ok(bob.poll(ack=msgs[-1]["seq"]))
        self.ok(spammer.send(bob.id, {"type": "msg", "text": "after the ack"}))

        # Stored bytes: over all of a sender's unfinished transfers.
        f1, f2 = new_fid(), new_fid()
        self.assertEqual(self.ok(spammer.upload(f1, bob.id, 500000, 0, b"a" * 100000))["size"], 100000)
        self.assertEqual(self.ok(spammer.upload(f2, carol.id, 500000, 0, b"b" * 100000))["size"], 50000)
        full = spammer.upload(f2, carol.id, 500000, 50000, b"b" * 100000)
        self.assertEqual((full.status, full.json["size"]), (429, 50000), full)
        self.assertIn("as many bytes on this relay as one sender may store", full.json["error"])
        # Another sender is not held back by it.
        self.assertEqual(self.ok(honest.upload(new_fid(), bob.id, 100000, 0, b"c" * 100000))["size"], 100000)
        # What a receiver downloads no longer counts.
        self.ok(bob.download(f1, 0))
        self.ok(bob.download(f1, 100000))
        self.assertEqual(self.ok(spammer.upload(f2, carol.id, 500000, 50000, b"b" * 100000))["size"], 150000)

        # New ids: the fifth of this hour is the last one.
        self.ok(self.client().poll())
        late = self.client().poll()
        self.assertEqual(late.status, 429, late)
        self.assertIn("new user ids from your address", late.json["error"])
        # Known ids go on as before, also one that had only received messages.
        self.ok(bob.poll())
        newcomer = str(uuid.uuid4())
        self.ok(honest.send(newcomer, {"type": "msg", "text": "hi"}))
        self.assertEqual(self.client(id=newcomer).poll().status, 429)


class Crash(RelayCase):
    settings = {"max_buffer": 300000, "upload_wait": 3}

    def test_a_server_killed_mid_upload_keeps_every_acknowledged_byte(self):
        up, down = self.client(), self.client()
        self.ok(up.poll())
        self.ok(down.poll())
        data = os.urandom(1000000)
        fid = new_fid()
        for off in range(0, 300000, 100000):
            self.ok(up.upload(fid, down.id, len(data), off, data[off:off + 100000]))
        # The next upload waits for room; the server dies under it.
        result = {}

        def waiting_upload():
            try:
                c = Client(self.server.port, KEY, up.id, up.secret)
                result["a"] = c.upload(fid, down.id, len(data), 300000, data[300000:400000])
                c.close()
            except OSError as e:
                result["a"] = e

        t = threading.Thread(target=waiting_upload)
        t.start()
        time.sleep(0.5)
        self.server.stop()
        t.join(30)
        self.server.start()
        up.close()
        down.close()
        self.assertNotEqual(getattr(result["a"], "status", None), 200, result)
        # Everything acknowledged is there; the sender goes on from the size
        # the relay answers, repeating what it is not sure of.
        a = self.ok(down.download(fid, 0))
        self.assertEqual((a.body, int(a.headers["x-vl-avail"])), (data[:300000], 300000))
        got = bytearray(a.body)
        off = 300000
        self.assertEqual(self.ok(up.upload(fid, down.id, len(data), 200000, data[200000:300000]))["size"], 300000)
        while len(got) < len(data):
            if off < len(data):
                a = up.upload(fid, down.id, len(data), off, data[off:off + 100000])
                off = a.json["size"]
            got += self.ok(down.download(fid, len(got))).body
        self.assertEqual(bytes(got), data)


class Backpressure(RelayCase):
    settings = {"max_buffer": 200000, "upload_wait": 1}

    def test_uploads_wait_for_a_slow_receiver(self):
        up, down = self.client(), self.client()
        self.ok(up.poll())
        self.ok(down.poll())
        data = os.urandom(1000000)
        fid = new_fid()
        n = 100000

        def put(off, count=n):
            return up.upload(fid, down.id, len(data), off, data[off:off + count])

        self.assertEqual(self.ok(put(0))["size"], 100000)
        self.assertEqual(self.ok(put(100000))["size"], 200000)
        full = put(200000)   # the receiver has taken nothing: held as it was
        self.assertEqual((full.status, full.json["size"]), (409, 200000), full)
        self.ok(down.download(fid, 150000))
        self.assertEqual(self.ok(put(200000))["size"], 300000)
        # 50000 bytes of room: after waiting, what fits is kept.
        self.assertEqual(self.ok(put(300000))["size"], 350000)

        # Room made while an upload waits lets it through whole.
        result = {}
        t = threading.Thread(target=lambda: result.update(a=Client(self.server.port, KEY, up.id, up.secret).upload(
            fid, down.id, len(data), 350000, data[350000:450000])))
        t.start()
        time.sleep(0.3)
        self.ok(down.download(fid, 350000))
        t.join(30)
        self.assertEqual((result["a"].status, result["a"].json["size"]), (200, 450000), result["a"])

        got = bytearray(data[:350000])
        while len(got) < 450000:
            got += self.ok(down.download(fid, len(got))).body
        self.assertEqual(bytes(got), data[:450000])

    def test_program_like_sender_and_receiver_at_once(self):
        # The sender's loop as the program runs it: 256 KiB chunks (more than
        # this relay holds per transfer), going on from the answered size,
        # giving up after six answers in a row without progress.
        up, down = self.client(), self.client()
        self.ok(up.poll())
        self.ok(down.poll())
        data = os.urandom(1500000)
        fid = new_fid()
        sender = {"stalls": 0, "most": 0, "error": None}

        def send_file():
            offset, first = 0, True
            while first or offset < len(data):
                a = up.upload(fid, down.id, len(data), offset, data[offset:offset + 262144])
                if a.status not in (200, 409):
                    sender["error"] = a
                    return
                new = a.json["size"]
                sender["stalls"] = 0 if new > offset else sender["stalls"] + 1
                sender["most"] = max(sender["most"], sender["stalls"])
                if sender["stalls"] > 5:
                    sender["error"] = "relay does not accept the data"
                    return
                offset, first = new, False

        t = threading.Thread(target=send_file)
        t.start()
        got = bytearray()
        deadline = time.monotonic() + 60
        while len(got) < len(data) and time.monotonic() < deadline:
            a = down.download(fid, len(got))
            if a.status == 404:
                time.sleep(0.05)
                continue
            self.assertEqual(int(self.ok(a).headers["x-vl-total"]), len(data))
            got += a.body
            if not a.body:
                time.sleep(0.05)
        t.join(60)
        self.assertIsNone(sender["error"])
        self.assertEqual(bytes(got), data)
        self.assertLess(sender["most"], 3, "the sender came close to giving up")


class Expiry(RelayCase):
    settings = {"peer_window": 1, "user_expiry": 1, "message_expiry": 1, "file_expiry": 1,
                "identity_expiry": 1, "cleanup_interval": 0}

    def test_stale_users_messages_transfers_and_identities_go(self):
        a, b, idle = self.client(), self.client(), self.client()
        for c in (a, b, idle):
            self.ok(c.poll())
        self.assertEqual({p["id"] for p in self.ok(b.poll())["peers"]}, {a.id, idle.id})
        self.ok(a.send(b.id, {"type": "msg", "text": "old"}))
        fid = new_fid()
        self.ok(a.upload(fid, b.id, 10, 0, b"12345"))
        time.sleep(2.5)
        answer = self.ok(b.poll())
        self.assertEqual((answer["msgs"], answer["peers"]), ([], []))
        self.assertEqual(b.download(fid, 0).status, 404)
        # An id unused past identity_expiry, with nothing waiting for it, is free again.
        self.ok(Client(self.server.port, KEY, idle.id).poll())


if __name__ == "__main__":
    require_php_or_skip()
    if os.environ.get("VL_RELAY_STACK") == "fpm" and fpm_binary()[1]:
        print("skipped: " + fpm_binary()[1], file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
