"""The relay connection of one copy against a scripted relay on loopback:
status texts, repeated deliveries skipped by "seq", the "ack" of the next
poll, the user list merged into the peer table, messages queued for relay
users, and "depart" only from a copy the relay has seen; and against a hostile relay
that goes silent or trickles, loses a "fileack" or refuses one, or a settings
file whose sealed key no longer opens. Run under tests/support/vlns run."""

import base64
import json
import os
import queue
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import vlcli
from vlcli import Copy

RELAY_PORT = 18080
HOSTILE_PORT = 18081
OTHER = "0badc0de-0000-4000-8000-000000000001"
THIRD = "0badc0de-0000-4000-8000-000000000002"


class StubRelay:
    """Answers "poll" from a script (one answer per poll, the last repeated)
    and records every request."""

    def __init__(self):
        self.requests = queue.Queue()
        self.answers = []
        self.upload_failures = 0
        self.fileack_failures = 0
        self.files = {}  # fid -> bytes offered for download
        self.hold = False  # hold each poll that asks for it, as a real relay does
        self.closing = threading.Event()
        self.lock = threading.Lock()
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                q = parse_qs(urlparse(self.path).query)
                action = q.get("a", [""])[0]
                binary = self.headers.get("Content-Type") == "application/octet-stream"
                rec = {"action": action, "path": self.path, "headers": dict(self.headers),
                       "body": body if binary else (json.loads(body) if body else None)}
                stub.requests.put(rec)
                if action == "upload":
                    with stub.lock:
                        fail = stub.upload_failures > 0
                        if fail:
                            stub.upload_failures -= 1
                    if fail:
                        self.answer(500, {})
                        return
                    offset = int(q["offset"][0])
                    self.answer(200, {"size": offset + length})
                    return
                if action == "send" and (rec["body"] or {}).get("data", {}).get("type") == "fileack":
                    with stub.lock:
                        fail = stub.fileack_failures > 0
                        if fail:
                            stub.fileack_failures -= 1
                    if fail:
                        self.answer(500, {"error": "busy"})
                        return
                if action == "poll":
                    if stub.hold and "wait" in q:
                        stub.closing.wait(int(q["wait"][0]))
                    with stub.lock:
                        answer = stub.answers.pop(0) if len(stub.answers) > 1 else (
                            stub.answers[0] if stub.answers else {"msgs": [], "peers": []})
                else:
                    answer = {}
                self.answer(200, answer)

            def do_GET(self):
                q = parse_qs(urlparse(self.path).query)
                stub.requests.put({"action": q.get("a", [""])[0], "path": self.path,
                                   "headers": dict(self.headers), "body": None})
                fid = q.get("fid", [""])[0]
                with stub.lock:
                    data = stub.files.get(fid)
                if data is None:
                    self.answer(404, {"error": "Unknown transfer"})
                    return
                part = data[int(q["offset"][0]):]
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(part)))
                self.send_header("X-VL-Total", str(len(data)))
                self.send_header("X-VL-Avail", str(len(data)))
                self.end_headers()
                self.wfile.write(part)

            def answer(self, status, obj):
                data = json.dumps(obj).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # a held poll its client gave up

        self.server = ThreadingHTTPServer(("127.0.0.1", RELAY_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def script(self, *answers):
        with self.lock:
            self.answers = list(answers)

    def next(self, action, timeout=10):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {action!r} request within {timeout} s")
            r = self.requests.get(timeout=left)
            if r["action"] == action:
                return r

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.requests.get_nowait())
            except queue.Empty:
                return out

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


class HostileRelay:
    """Takes every request whole, then either says nothing ("silent") or
    starts an endless answer at 2 bytes/s ("trickle"). Records when each
    request had arrived."""

    def __init__(self, mode):
        self.mode = mode
        self.arrivals = queue.Queue()
        self.stop = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", HOSTILE_PORT))
        self.listener.settimeout(0.2)
        self.threads = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        conn.settimeout(0.2)
        data = b""
        with conn:
            while not self.stop.is_set():
                head, sep, rest = data.partition(b"\r\n\r\n")
                if sep:
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    if len(rest) >= length:
                        break
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                data += chunk
            self.arrivals.put(time.monotonic())
            if self.mode == "trickle":
                try:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 1000000\r\n\r\n")
                except OSError:
                    return
            while not self.stop.is_set():
                time.sleep(0.5)
                if self.mode == "trickle":
                    try:
                        conn.send(b" ")
                    except OSError:
                        return

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for t in self.threads:
            t.join(5)
        self.listener.close()


def msg(seq, text=None, sender=OTHER):
    m = {"seq": seq}
    if text is not None:
        m["data"] = {"type": "msg", "from": sender, "name": "Olga", "host": "far", "tcp": 0,
                     "status": 0, "id": f"m{seq}", "text": text, "bcast": False}
    return m


PEERS = [{"id": OTHER, "name": "Olga", "host": "far", "status": 1},
         {"id": THIRD, "name": "Hidden", "host": "x", "status": 3}]


class RelayThread(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(self.tmp.cleanup)
        self.stub = StubRelay()
        self.addCleanup(self.stub.close)

    def start(self, name="alice", relay=f"127.0.0.1:{RELAY_PORT}"):
        c = Copy(self.tmp.name, name, udp=50000, tcp=50001,
                 args=(f"--relay={relay}", "--relay-key=k3y", "--relay-group=team"))
        self.addCleanup(c.close)
        return c

    def test_polls_messages_peers_and_departure(self):
        self.stub.script(
            {"msgs": [msg(6, "six")], "peers": PEERS},
            # 5 and 6 again with 7: only 7 is new; 8 has no data but counts.
            {"msgs": [msg(5, "five"), msg(6, "six"), msg(7, "seven"), msg(8)], "peers": PEERS},
            {"msgs": [], "peers": PEERS})
        a = self.start()
        a.wait_event(lambda e: e["event"] == "relay-status" and e["text"] == "Connected")

        first = self.stub.next("poll")
        self.assertEqual(urlparse(first["path"]).path, "/api.php")
        self.assertEqual(first["headers"]["X-VL-Key"], "k3y")
        self.assertEqual(first["headers"]["X-VL-Id"], a.id)
        self.assertTrue(first["headers"]["X-VL-Secret"])
        # A copy with a key publishes it with its presence.
        self.assertEqual(list(first["body"]), ["name", "host", "status", "group", "key", "ack"])
        self.assertEqual(len(base64.b64decode(first["body"]["key"], validate=True)), 32)
        self.assertEqual((first["body"]["group"], first["body"]["ack"]), ("team", 0))
        self.assertEqual(self.stub.next("poll")["body"]["ack"], 6)
        self.assertEqual(self.stub.next("poll")["body"]["ack"], 8)

        a.wait_event(lambda e: e["event"] == "message" and e["text"] == "seven")
        texts = [e["text"] for e in a.events if e["event"] == "message"]
        self.assertEqual(texts, ["six", "seven"])

        # The listed user is a relay peer; the invisible one is not listed.
        table = a.wait_peers(lambda t: OTHER in t and t[OTHER]["online"])
        self.assertEqual((table[OTHER]["origin"], table[OTHER]["name"], table[OTHER]["status"]), (1, "Olga", 1))
        self.assertEqual(table[OTHER]["security"], "not encrypted end to end")
        self.assertFalse(THIRD in table and table[THIRD]["online"])

        # A message to a relay user goes out through "send".
        self.stub.drain()
        a.command(f"send {OTHER} over the relay")
        sent = self.stub.next("send")
        self.assertEqual(sent["body"]["to"], OTHER)
        self.assertEqual(sent["body"]["data"]["type"], "msg")
        self.assertEqual(sent["body"]["data"]["text"], "over the relay")

        # Gone from the list: offline at the next poll.
        self.stub.script({"msgs": [], "peers": []})
        m = a.mark()
        a.wait_event(vlcli.is_change(OTHER, online=False), since=m)

        # Quitting a connected copy says goodbye.
        self.stub.drain()
        self.assertEqual(a.quit(), 0)
        self.assertIn("depart", [r["action"] for r in self.stub.drain()])

    def test_a_relay_that_swaps_a_key_gets_the_key_warning(self):
        k1, k2 = base64.b64encode(b"\x01" * 32).decode(), base64.b64encode(b"\x02" * 32).decode()
        listed = [dict(PEERS[0], key=k1)]
        self.stub.script({"msgs": [], "peers": listed, "keys": 1})
        a = self.start()
        table = a.wait_peers(lambda t: OTHER in t and t[OTHER]["online"])
        self.assertEqual(table[OTHER]["key_state"], 1)  # pinned on first use
        self.assertIn(OTHER, (a.dir / "knownpeers.json").read_text(encoding="utf-8"))

        # The relay lists another key for the same id: a warning and an
        # entry apart, and the message it brings "from" that id is the
        # stranger's, never the known peer's.
        m = a.mark()
        self.stub.script({"msgs": [msg(3, "from the swapped key")], "peers": [dict(PEERS[0], key=k2)], "keys": 1})
        warning = a.wait_event(lambda e: e["event"] == "key-warning", since=m)
        self.assertEqual((warning["claims"], warning["origin"]), (OTHER, 1))
        self.assertTrue(warning["text"].startswith("The key of Olga (far) changed"), warning)
        got = a.wait_event(lambda e: e["event"] == "message" and e["text"] == "from the swapped key", since=m)
        self.assertEqual(got["from"], warning["id"])
        a.wait_event(vlcli.is_change(OTHER, online=False), since=m)

        # A message to the entry apart goes to the id the relay knows.
        self.stub.drain()
        a.command(f"send {warning['id']} who are you")
        self.assertEqual(self.stub.next("send")["body"]["to"], OTHER)

    def test_quit_says_goodbye_during_a_held_poll_and_right_after_a_send(self):
        # The stop comes while a poll is under way: held by the relay, or
        # one of the quick polls that follow a send.
        for n, (hold, send) in enumerate(((True, False), (True, True), (False, True))):
            with self.subTest(hold=hold, send=send):
                with self.stub.lock:
                    self.stub.hold = hold
                self.stub.script({"msgs": [], "peers": PEERS})
                a = self.start(name=f"quitter{n}")
                a.wait_event(lambda e: e["event"] == "relay-status" and e["text"] == "Connected")
                self.stub.drain()
                if send:
                    a.command(f"send {OTHER} bye soon")
                    self.stub.next("send")
                if hold:
                    while "wait=" not in self.stub.next("poll")["path"]:
                        pass
                self.assertEqual(a.quit(), 0)
                self.assertIn("depart", [r["action"] for r in self.stub.drain()])

    def test_a_peer_heard_on_the_lan_stays_a_lan_peer(self):
        # Carol is on the LAN (no relay); the relay lists her too, renamed.
        c = Copy(self.tmp.name, "carol", udp=50000, tcp=50101)
        self.addCleanup(c.close)
        a = self.start()
        a.wait_peers(lambda t: c.id in t and t[c.id]["online"] and t[c.id]["origin"] == 0)
        self.stub.script({"msgs": [], "peers": [{"id": c.id, "name": "Carol via relay", "host": "far", "status": 2}]})
        self.stub.drain()
        self.stub.next("poll")
        self.stub.next("poll")
        p = a.peers()[c.id]
        self.assertEqual((p["origin"], p["name"], p["status"], p["address"]), (0, "carol", 0, "10.99.0.1"))
        # Once she leaves the LAN, the relay's entry takes over.
        m = a.mark()
        c.quit()
        a.wait_event(lambda e: e["event"] == "peer-changed" and e["id"] == c.id and e["origin"] == 1
                     and e["online"], since=m)
        self.assertEqual(a.peers()[c.id]["name"], "Carol via relay")

    def test_upload_retries_five_failures_and_gives_up_on_the_sixth(self):
        a = self.start()
        self.stub.script({"msgs": [], "peers": PEERS})
        a.wait_peers(lambda t: OTHER in t and t[OTHER]["online"])
        src = Path(self.tmp.name) / "up.bin"
        src.write_bytes(os.urandom(262145))
        seq = 100
        for failures, want in ((5, 1), (6, 5)):
            with self.subTest(failures=failures):
                m = a.mark()
                a.command(f"offer {OTHER} {src}")
                fid = a.wait_event(lambda e: e["event"] == "transfer", since=m)["fid"]
                offer = self.stub.next("send")["body"]["data"]
                self.assertEqual((offer["type"], offer["fid"], offer["file"], offer["size"]),
                                 ("fileoffer", fid, "up.bin", 262145))
                with self.stub.lock:
                    self.stub.upload_failures = failures
                seq += 1
                accept = {"type": "fileaccept", "from": OTHER, "name": "Olga", "fid": fid}
                self.stub.script({"msgs": [{"seq": seq, "data": accept}], "peers": PEERS},
                                 {"msgs": [], "peers": PEERS})
                if want == 1:
                    # Two chunks after the five failures; then the receiver's
                    # "fileack" through the relay completes the transfer.
                    ups = [self.stub.next("upload", timeout=30) for _ in range(failures + 2)]
                    offsets = [parse_qs(urlparse(u["path"]).query)["offset"][0] for u in ups]
                    self.assertEqual(offsets, ["0"] * (failures + 1) + ["262144"])
                    self.assertEqual(len(ups[-1]["body"]), 1)
                    seq += 1
                    ack = {"type": "fileack", "from": OTHER, "fid": fid, "ok": True}
                    self.stub.script({"msgs": [{"seq": seq, "data": ack}], "peers": PEERS},
                                     {"msgs": [], "peers": PEERS})
                    done = a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] >= 2,
                                        since=m, timeout=30)
                    self.assertEqual((done["state"], done["done"]), (2, 262145), done)
                else:
                    done = a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] >= 2,
                                        since=m, timeout=40)
                    self.assertEqual((done["state"], done["error"]), (5, "Relay: upload failed"), done)
                    # The receiver is told that the upload broke, not that it was cancelled.
                    cancel = self.stub.next("send")["body"]
                    self.assertEqual(cancel, {"to": OTHER, "data": {"type": "filecancel", "fid": fid, "lost": True}})
                    # A relay that failed is not a refusal: the receiver,
                    # still listed, is offered the file again by itself.
                    again = self.stub.next("send", timeout=20)["body"]["data"]
                    self.assertEqual((again["type"], again["file"], again["size"]),
                                     ("fileoffer", "up.bin", 262145))
                    self.assertNotEqual(again["fid"], fid)

    def test_silent_relay_is_reported_within_the_time_limit_and_quit_does_not_wait(self):
        hostile = HostileRelay("silent")
        self.addCleanup(hostile.close)
        a = self.start(relay=f"127.0.0.1:{HOSTILE_PORT}")
        arrived = hostile.arrivals.get(timeout=10)  # the first poll, body and all
        i = a.wait_index(lambda e: e["event"] == "relay-status" and e["text"].startswith("Relay unreachable: "),
                         timeout=30)
        took = a.times[i] - arrived
        self.assertTrue(8 <= took <= 13, f"reported {took:.1f} s after the request: {a.events[i]}")
        # The next poll is stuck the same way; quitting does not wait for it.
        hostile.arrivals.get(timeout=10)
        start = time.monotonic()
        self.assertEqual(a.quit(), 0)
        self.assertLess(time.monotonic() - start, 3)

    def test_trickling_relay_does_not_hold_up_quit(self):
        hostile = HostileRelay("trickle")
        self.addCleanup(hostile.close)
        a = self.start(relay=f"127.0.0.1:{HOSTILE_PORT}")
        hostile.arrivals.get(timeout=10)
        time.sleep(3)  # answer bytes keep coming: no inactivity
        start = time.monotonic()
        self.assertEqual(a.quit(), 0)
        self.assertLess(time.monotonic() - start, 3)
        # Still connecting when asked to quit; the empty text is the relay going off.
        self.assertEqual([e["text"] for e in a.events if e["event"] == "relay-status"], ["Connecting", ""])

    def test_upload_without_fileack_fails_after_the_wait(self):
        os.environ["VELMORA_RELAY_ACK_WAIT_MS"] = "3000"
        self.addCleanup(os.environ.pop, "VELMORA_RELAY_ACK_WAIT_MS", None)
        a = self.start()
        self.stub.script({"msgs": [], "peers": PEERS})
        a.wait_peers(lambda t: OTHER in t and t[OTHER]["online"])
        src = Path(self.tmp.name) / "small.bin"
        src.write_bytes(b"12345")
        m = a.mark()
        a.command(f"offer {OTHER} {src}")
        fid = a.wait_event(lambda e: e["event"] == "transfer", since=m)["fid"]
        self.stub.next("send")
        accept = {"type": "fileaccept", "from": OTHER, "name": "Olga", "fid": fid}
        self.stub.script({"msgs": [{"seq": 1, "data": accept}], "peers": PEERS}, {"msgs": [], "peers": PEERS})
        self.stub.next("upload")
        # All uploaded, and the receiver's "fileack" never comes.
        a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["done"] == 5, since=m)
        done = a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] >= 2,
                            since=m, timeout=15)
        self.assertEqual((done["state"], done["error"]),
                         (5, "The receiver did not confirm that the file arrived"), done)
        cancel = self.stub.next("send")["body"]
        self.assertEqual(cancel, {"to": OTHER, "data": {"type": "filecancel", "fid": fid, "lost": True}})

    def test_fileack_the_relay_refused_is_sent_again(self):
        a = self.start()
        fid = "f00dfeed-0000-4000-8000-000000000001"
        with self.stub.lock:
            self.stub.files[fid] = b"relayed bytes"
            self.stub.fileack_failures = 2
        offer = {"type": "fileoffer", "from": OTHER, "name": "Olga", "host": "far", "tcp": 0, "status": 0,
                 "fid": fid, "file": "r.txt", "size": 13}
        self.stub.script({"msgs": [{"seq": 1, "data": offer}], "peers": PEERS}, {"msgs": [], "peers": PEERS})
        a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid)
        save = Path(self.tmp.name) / "r.txt"
        a.command(f"accept {fid} {save}")
        done = a.wait_event(lambda e: e["event"] == "transfer" and e["fid"] == fid and e["state"] >= 2, timeout=30)
        self.assertEqual(done["state"], 2, done)
        self.assertEqual(save.read_bytes(), b"relayed bytes")
        acks = []
        while len(acks) < 3:
            body = self.stub.next("send", timeout=20)["body"]
            if body["data"]["type"] != "fileaccept":
                acks.append(body)
        self.assertEqual(acks, [{"to": OTHER, "data": {"type": "fileack", "fid": fid, "ok": True}}] * 3)

    def test_sealed_key_that_does_not_open_keeps_the_relay_off(self):
        original = vlcli.write_settings

        def with_lost_key(path, *args):
            original(path, *args)
            text = Path(path).read_bytes().decode()
            text = text.replace("Enabled=0", f"Enabled=1\r\nServer=127.0.0.1:{RELAY_PORT}\r\n"
                                             "Key=dp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
            Path(path).write_bytes(text.encode())

        vlcli.write_settings = with_lost_key
        try:
            a = Copy(self.tmp.name, "dora", udp=50000, tcp=50001)
        finally:
            vlcli.write_settings = original
        self.addCleanup(a.close)
        ev = a.wait_event(lambda e: e["event"] == "relay-status")
        self.assertEqual(ev["text"], "Relay: the stored relay key could not be read; enter it again in Settings")
        time.sleep(3)
        self.assertEqual(self.stub.drain(), [])
        self.assertEqual(a.quit(), 0)
        # Nothing of the unreadable value was kept or sealed again.
        saved = Path(a.config).read_bytes().decode()
        self.assertIn("\r\nKey=\r\n", saved)

    def test_unreachable_relay_reports_and_never_departs(self):
        a = self.start(relay="127.0.0.1:1")
        ev = a.wait_event(lambda e: e["event"] == "relay-status" and e["text"].startswith("Relay unreachable: "))
        self.assertTrue(len(ev["text"]) > len("Relay unreachable: "))
        self.assertEqual(a.quit(), 0)
        self.assertEqual(self.stub.drain(), [])

    def test_relay_off_means_not_connected(self):
        c = Copy(self.tmp.name, "carol", udp=50000, tcp=50001)
        self.addCleanup(c.close)
        c.command(f"send {OTHER} hello")
        ev = c.wait_event(lambda e: e["event"] == "send-failed")
        self.assertEqual(ev["text"], "Unknown user - message not sent")
        self.assertEqual(self.stub.drain(), [])


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
