"""The relay connection of one copy against a scripted relay on loopback:
status texts, repeated deliveries skipped by "seq", the "ack" of the next
poll, the user list merged into the peer table, messages queued for relay
users, and "depart" only from a copy the relay has seen. Run under
tests/support/vlns run."""

import json
import queue
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import vlcli
from vlcli import Copy

RELAY_PORT = 18080
OTHER = "0badc0de-0000-4000-8000-000000000001"
THIRD = "0badc0de-0000-4000-8000-000000000002"


class StubRelay:
    """Answers "poll" from a script (one answer per poll, the last repeated)
    and records every request."""

    def __init__(self):
        self.requests = queue.Queue()
        self.answers = []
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
                rec = {"action": action, "path": self.path, "headers": dict(self.headers),
                       "body": json.loads(body) if body else None}
                stub.requests.put(rec)
                if action == "poll":
                    with stub.lock:
                        answer = stub.answers.pop(0) if len(stub.answers) > 1 else (
                            stub.answers[0] if stub.answers else {"msgs": [], "peers": []})
                else:
                    answer = {}
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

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
        self.server.shutdown()
        self.server.server_close()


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
        self.assertEqual(list(first["body"]), ["name", "host", "status", "group", "ack"])
        self.assertEqual((first["body"]["group"], first["body"]["ack"]), ("team", 0))
        self.assertEqual(self.stub.next("poll")["body"]["ack"], 6)
        self.assertEqual(self.stub.next("poll")["body"]["ack"], 8)

        a.wait_event(lambda e: e["event"] == "message" and e["text"] == "seven")
        texts = [e["text"] for e in a.events if e["event"] == "message"]
        self.assertEqual(texts, ["six", "seven"])

        # The listed user is a relay peer; the invisible one is not listed.
        table = a.wait_peers(lambda t: OTHER in t and t[OTHER]["online"])
        self.assertEqual((table[OTHER]["origin"], table[OTHER]["name"], table[OTHER]["status"]), (1, "Olga", 1))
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
