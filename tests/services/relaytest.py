"""Starts the relay service (services/relay) under `php -S` on 127.0.0.1 with
a config.php of its own, and talks to it as copies of the program do. Shared
by the relay service tests and bench/relay_load.py."""

import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

SERVICE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "services", "relay")


def php_available():
    """None when php with PDO SQLite can run the service, else the reason."""
    php = shutil.which("php")
    if not php:
        return "php is not installed (scripts/setup.sh installs php-cli php-sqlite3)"
    mods = subprocess.run([php, "-m"], capture_output=True, text=True).stdout.split()
    if "pdo_sqlite" not in mods:
        return "php has no pdo_sqlite (install php-sqlite3)"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RelayServer:
    """A copy of the service folder with the given settings, served by php -S.
    The database lives outside the served folder."""

    def __init__(self, settings=None, workers=4):
        self.tmp = tempfile.TemporaryDirectory(prefix="vlrelay-")
        root = os.path.join(self.tmp.name, "www")
        os.mkdir(root)
        for name in ("api.php", "config.example.php"):
            shutil.copy(os.path.join(SERVICE_DIR, name), root)
        self.db_path = os.path.join(self.tmp.name, "db", "relay.sqlite")
        cfg = {"dsn": "sqlite:" + self.db_path}
        cfg.update(settings or {})
        with open(os.path.join(root, "config.php"), "w") as f:
            f.write("<?php\nreturn json_decode(%s, true);\n" % php_string(json.dumps(cfg)))
        self.root = root
        self.port = free_port()
        self.workers = workers
        self.log = open(os.path.join(self.tmp.name, "php.log"), "w+")
        self.start()

    def start(self):
        """Serves the folder on self.port (again, after stop)."""
        env = dict(os.environ, PHP_CLI_SERVER_WORKERS=str(self.workers))
        self.proc = subprocess.Popen(
            ["php", "-d", "display_errors=stderr", "-d", "log_errors=1", "-S", "127.0.0.1:%d" % self.port,
             "-t", self.root],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)  # its own group: the workers go with it
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("php -S did not start:\n" + self.log_text())
                time.sleep(0.05)

    def stop(self):
        """Ends the server and its workers at once, as a crash would; the
        database stays."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def log_text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        self.log.close()
        self.tmp.cleanup()


def php_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body[:200])


class Client:
    """One copy of the program: its id, secret and kept-open connection."""

    def __init__(self, port, key="", id=None, secret=None):
        self.port = port
        self.key = key
        self.id = id or str(uuid.uuid4())
        self.secret = secret or secrets.token_hex(32)
        self.conn = None

    def request(self, method, action, query="", body=None, ctype="application/json", headers=None):
        hdrs = {"X-VL-Key": self.key, "X-VL-Id": self.id, "X-VL-Secret": self.secret}
        if headers is not None:
            hdrs = headers
        if body is not None:
            hdrs["Content-Type"] = ctype
        path = "/api.php?a=%s%s" % (action, query)
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self.conn.request(method, path, body=body, headers=hdrs)
                r = self.conn.getresponse()
                data = r.read()
                if r.will_close:
                    self.conn.close()
                    self.conn = None
                return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The server closed a kept-open connection: once more on a new one.
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise

    def post_json(self, action, obj=None, query=""):
        body = b"" if obj is None else json.dumps(obj).encode("utf-8")
        return self.request("POST", action, query, body)

    def poll(self, name="user", group="", status=0, ack=0, host="pc"):
        return self.post_json("poll", {"name": name, "host": host, "status": status, "group": group, "ack": ack})

    def send(self, to, data):
        return self.post_json("send", {"to": to, "data": data})

    def depart(self):
        return self.post_json("depart")

    def upload(self, fid, to, size, offset, data):
        return self.request("POST", "upload", "&fid=%s&to=%s&size=%d&offset=%d" % (fid, to, size, offset),
                            bytes(data), "application/octet-stream")

    def download(self, fid, offset):
        return self.request("GET", "download", "&fid=%s&offset=%d" % (fid, offset))

    def filedone(self, fid):
        return self.post_json("filedone", query="&fid=" + fid)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def require_php_or_skip():
    why = php_available()
    if why:
        print("skipped: " + why, file=sys.stderr)
        sys.exit(77)
