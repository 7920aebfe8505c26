"""Starts the relay service (services/relay) under `php -S`, or under nginx
with php-fpm nodes (FpmServer), on 127.0.0.1 with a config.php of its own,
and talks to it as copies of the program do. The database is SQLite, or the
PostgreSQL cluster that pgcluster.py started around this process (its
VL_RELAY_PG names it). Shared by the relay service tests and bench/relay_*.py."""

import glob
import http.client
import json
import re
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
DEPLOY_DIR = os.path.join(SERVICE_DIR, "deploy")


def php_available():
    """None when php with PDO SQLite (and PDO PostgreSQL, when a cluster is
    there) can run the service, else the reason."""
    php = shutil.which("php")
    if not php:
        return "php is not installed (scripts/setup.sh installs php-cli php-sqlite3)"
    mods = subprocess.run([php, "-m"], capture_output=True, text=True).stdout.split()
    if "pdo_sqlite" not in mods:
        return "php has no pdo_sqlite (install php-sqlite3)"
    if os.environ.get("VL_RELAY_PG") and "pdo_pgsql" not in mods:
        return "php has no pdo_pgsql (install php-pgsql)"
    return None


def fpm_binary():
    """php-fpm and nginx, or None with the reason."""
    fpm = shutil.which("php-fpm") or next(iter(sorted(glob.glob("/usr/sbin/php-fpm*"))), None)
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not fpm or not nginx:
        return None, "nginx or php-fpm is not installed (scripts/setup.sh installs nginx php-fpm)"
    return (fpm, nginx), None


def service_config(tmp, settings):
    """The settings of one relay: the database (SQLite in tmp, or a table
    prefix of its own in the PostgreSQL cluster), the data folder in tmp."""
    cfg = {"data_dir": os.path.join(tmp, "files"),
           # Every test client is a new id from 127.0.0.1.
           "max_new_ids_per_hour": 0}
    pg = os.environ.get("VL_RELAY_PG")
    if pg:
        cfg.update(dsn="pgsql:" + pg, db_user=os.environ.get("VL_RELAY_PG_USER", "vl"),
                   table_prefix="t%s_" % uuid.uuid4().hex[:12])
    else:
        cfg["dsn"] = "sqlite:" + os.path.join(tmp, "db", "relay.sqlite")
    cfg.update(settings or {})
    return cfg


def write_service(root, cfg):
    os.makedirs(root, exist_ok=True)
    # What a deployment copies: the front controller, its code and the defaults.
    for name in ("api.php", "config.example.php"):
        shutil.copy(os.path.join(SERVICE_DIR, name), root)
    shutil.copytree(os.path.join(SERVICE_DIR, "lib"), os.path.join(root, "lib"))
    with open(os.path.join(root, "config.php"), "w") as f:
        f.write("<?php\nreturn json_decode(%s, true);\n" % php_string(json.dumps(cfg)))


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
        self.cfg = service_config(self.tmp.name, settings)
        write_service(root, self.cfg)
        self.db_path = self.cfg["dsn"][7:] if self.cfg["dsn"].startswith("sqlite:") else None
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


class FpmServer:
    """The production stack: nginx on 127.0.0.1 in front of `nodes` php-fpm
    masters (one upstream, requests spread round robin), each with the pool
    settings of services/relay/deploy and the same service folder and
    database. stop_node(i) kills one node as a crash would."""

    def __init__(self, settings=None, nodes=1, children=8):
        (self.fpm, self.nginx), why = fpm_binary()
        self.tmp = tempfile.TemporaryDirectory(prefix="vlrelay-fpm-")
        t = self.tmp.name
        self.root = os.path.join(t, "www")
        self.cfg = service_config(t, settings)
        write_service(self.root, self.cfg)
        self.db_path = self.cfg["dsn"][7:] if self.cfg["dsn"].startswith("sqlite:") else None
        self.port = free_port()
        self.logpath = os.path.join(t, "errors.log")
        open(self.logpath, "w").close()
        self.nodes = []
        for i in range(nodes):
            conf = os.path.join(t, "fpm%d.conf" % i)
            with open(conf, "w") as f:
                f.write(fpm_config(os.path.join(t, "fpm%d.sock" % i), os.path.join(t, "fpm%d.pid" % i),
                                   self.logpath, children, os.path.join(t, "access%d.log" % i)))
            self.nodes.append({"conf": conf, "sock": os.path.join(t, "fpm%d.sock" % i), "proc": None,
                               "access": os.path.join(t, "access%d.log" % i)})
        for name in ("fastcgi_params",):
            shutil.copy(os.path.join("/etc/nginx", name), t)
        shutil.copy(os.path.join(DEPLOY_DIR, "velmora-relay-fastcgi.conf"), t)
        upstream = "".join("        server unix:%s max_fails=0;\n" % n["sock"] for n in self.nodes)
        with open(os.path.join(t, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % {"t": t, "port": self.port, "root": self.root, "upstream": upstream,
                                  "log": self.logpath,
                                  "user": "user root root;" if os.geteuid() == 0 else ""})
        for i in range(nodes):
            self.start_node(i)
        self.ngx = subprocess.Popen([self.nginx, "-p", t, "-c", os.path.join(t, "nginx.conf")],
                                    stdin=subprocess.DEVNULL, stdout=self.log_file(), stderr=subprocess.STDOUT,
                                    start_new_session=True)
        wait_port(self.port, self.ngx, self)

    def start_node(self, i):
        n = self.nodes[i]
        if os.path.exists(n["sock"]):
            os.unlink(n["sock"])
        n["proc"] = subprocess.Popen([self.fpm, "--nodaemonize", "--force-stderr", "--fpm-config", n["conf"],
                                     ] + (["-R"] if os.geteuid() == 0 else []),
                                     stdin=subprocess.DEVNULL, stdout=self.log_file(), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(n["sock"]):
            if n["proc"].poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("php-fpm did not start:\n" + self.log_text())
            time.sleep(0.02)

    def stop(self):
        """Kills every php-fpm node at once, as a crash would; nginx and the
        database stay."""
        for i in range(len(self.nodes)):
            self.stop_node(i)

    def start(self):
        for i in range(len(self.nodes)):
            self.start_node(i)

    def stop_node(self, i):
        proc = self.nodes[i]["proc"]
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    def log_file(self):
        if getattr(self, "logf", None) is None:
            self.logf = open(self.logpath, "a")
        return self.logf

    def requests_served(self, i, action=None):
        """Requests (of one action) that node i has answered (its php-fpm access log)."""
        try:
            with open(self.nodes[i]["access"]) as f:
                return sum(1 for line in f if action is None or "a=%s&" % action in line or line.endswith("a=%s" % action))
        except FileNotFoundError:
            return 0

    def pids(self):
        return [n["proc"].pid for n in self.nodes if n["proc"]] + [self.ngx.pid]

    def log_text(self):
        with open(self.logpath, errors="replace") as f:
            return f.read()

    def close(self):
        procs = [n["proc"] for n in self.nodes if n["proc"]] + ([self.ngx] if getattr(self, "ngx", None) else [])
        for proc in procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                except ProcessLookupError:
                    pass
        if getattr(self, "logf", None) is not None:
            self.logf.close()
        self.tmp.cleanup()


# One nginx process, as the caller's user: inside the test's user namespace
# it cannot switch users, which its worker processes would do.
NGINX_CONF = """%(user)s
daemon off;
master_process off;
pid %(t)s/nginx.pid;
error_log %(log)s warn;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %(t)s/body;
    fastcgi_temp_path %(t)s/fastcgi;
    proxy_temp_path %(t)s/proxy;
    uwsgi_temp_path %(t)s/uwsgi;
    scgi_temp_path %(t)s/scgi;
    upstream velmora_relay {
%(upstream)s    }
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        include velmora-relay-fastcgi.conf;
        location = /sink.php { client_max_body_size 0; fastcgi_request_buffering off; fastcgi_pass velmora_relay;
            include fastcgi_params; fastcgi_param SCRIPT_FILENAME $document_root/sink.php; }
        location = /source.php { fastcgi_buffering off; fastcgi_pass velmora_relay;
            include fastcgi_params; fastcgi_param SCRIPT_FILENAME $document_root/source.php; }
    }
}
"""


def fpm_config(sock, pid, log, children, access):
    """The deploy pool with this test's socket, log and size; run by the
    caller's own user."""
    with open(os.path.join(DEPLOY_DIR, "velmora-relay-fpm.conf")) as f:
        text = f.read()
    text = re.sub(r"(?m)^(user|group|listen\.owner|listen\.group|error_log|syslog\.ident)\s*=.*\n", "", text)
    text = re.sub(r"(?m)^listen\s*=.*$", "listen = " + sock, text)
    text = re.sub(r"(?m)^pm\s*=.*$", "pm = static", text)
    text = re.sub(r"(?m)^pm\.max_children\s*=.*$", "pm.max_children = %d" % children, text)
    text = re.sub(r"(?m)^php_admin_flag\[log_errors\].*$",
                  "php_admin_flag[log_errors] = on\nphp_admin_value[error_log] = " + log, text)
    text += "access.log = %s\naccess.format = \"%%m %%r%%Q%%q %%s %%{mili}d %%{kilo}M\"\n" % access
    return text.replace("[global]\n", "[global]\npid = %s\nerror_log = %s\n" % (pid, log))


def wait_port(port, proc, owner):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                text = owner.log_text()
                owner.close()
                raise RuntimeError("the server did not start:\n" + text)
            time.sleep(0.05)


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
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=float(os.environ.get("VL_CLIENT_TIMEOUT", "30")))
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

    def poll(self, name="user", group="", status=0, ack=0, host="pc", wait=None, key=None):
        body = {"name": name, "host": host, "status": status, "group": group, "ack": ack}
        if key is not None:
            body["key"] = key
        return self.post_json("poll", body, "" if wait is None else "&wait=%s" % wait)

    def send(self, to, data):
        return self.post_json("send", {"to": to, "data": data})

    def depart(self):
        return self.post_json("depart")

    def upload(self, fid, to, size, offset, data, ahead=False, start=None):
        return self.request("POST", "upload", "&fid=%s&to=%s&size=%d&offset=%d%s%s"
                            % (fid, to, size, offset, "&ahead=1" if ahead else "",
                               "" if start is None else "&start=%d" % start),
                            bytes(data), "application/octet-stream")

    def download(self, fid, offset, start=None):
        return self.request("GET", "download", "&fid=%s&offset=%d%s"
                            % (fid, offset, "" if start is None else "&start=%d" % start))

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
