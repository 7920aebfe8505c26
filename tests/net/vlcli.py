"""Drives copies of velmora-cli for the multi-copy tests.

Each copy gets its own folder with a settings file, home and XDG folders, so
copies never share an identity or a history. Events are read by a thread and
kept in order; tests wait for them with a predicate and a time limit.
"""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

# Long enough for a loaded 2-core machine under the sanitizers, short next
# to the 35 s after which a silent peer would expire anyway.
WAIT = 15.0


def cli_path():
    """velmora-cli from --cli=PATH on the command line or VELMORA_CLI."""
    for a in sys.argv[1:]:
        if a.startswith("--cli="):
            return os.path.abspath(a[len("--cli="):])
    cli = os.environ.get("VELMORA_CLI", "")
    return os.path.abspath(cli) if cli else ""


def strip_own_args():
    """Leaves unittest the arguments that are not ours."""
    return [sys.argv[0]] + [a for a in sys.argv[1:] if not a.startswith("--cli=")]


def require_private_netns(hosts=0):
    """Refuses to run where broadcasts could reach a real network."""
    if os.environ.get("VLNS") != "1" or (hosts and os.environ.get("VLNS_HOSTS") != str(hosts)):
        how = f"vlns hosts {hosts} --" if hosts else "vlns run --"
        sys.stderr.write(f"run this test through tests/support/{how} (it broadcasts)\n")
        sys.exit(77)
    cli = cli_path()
    if not cli or not os.access(cli, os.X_OK):
        sys.stderr.write(f"velmora-cli not found (got {cli!r}); pass --cli=PATH or VELMORA_CLI\n")
        sys.exit(1)


def write_settings(path, name, udp, tcp, status, download_dir):
    lines = [
        "[User]", f"Name={name}", f"Status={status}",
        "[Network]", f"UdpPort={udp}", f"TcpPort={tcp}", "ExtraAddresses=",
        "[Relay]", "Enabled=0",
        "[Files]", f"DownloadDir={download_dir}",
        "[General]", "PopupOnMessage=0", "SaveHistory=0",
    ]
    Path(path).write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-8"))


class Copy:
    """One running velmora-cli: commands in, JSON events out."""

    def __init__(self, root, name, udp=50000, tcp=50001, status=0, host=None, args=(),
                 cli=None, start_timeout=WAIT, keep_settings=False, env=None, key=True):
        """cli: the command that runs the program (default: [cli_path()]),
        e.g. a Windows build through tests/support/vlwine. env: variables
        set over the copy's own (another copy's cache folder, say). key=False:
        a key file that does not open, so the copy runs without a key and
        speaks plain to everyone."""
        self.name = name
        self.dir = Path(root) / name
        for sub in ("home", "config", "data", "cache", "downloads"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        self.config = self.dir / "velmora.ini"
        # keep_settings: a copy started again in the same folder keeps its id.
        if not (keep_settings and self.config.exists()):
            write_settings(self.config, name, udp, tcp, status, self.dir / "downloads")
        if not key:
            (self.dir / "identity.key").write_bytes(b"not a key\n")

        env_over, env = env, dict(os.environ)
        env.update(HOME=str(self.dir / "home"), XDG_CONFIG_HOME=str(self.dir / "config"),
                   XDG_DATA_HOME=str(self.dir / "data"), XDG_CACHE_HOME=str(self.dir / "cache"),
                   USER=name)
        env.update(env_over or {})
        self.downloads = self.dir / "downloads"
        argv = [*(cli or [cli_path()]), f"--config={self.config}", *args]
        if host is not None:
            argv = [os.environ["VLNS_SELF"], "exec", str(host), "--"] + argv
        self.stderr_path = self.dir / "stderr.txt"
        self._stderr = open(self.stderr_path, "wb")
        self.events = []
        self.times = []  # time.monotonic() at which each event was read
        self.bad_lines = []
        self._cond = threading.Condition()
        self._eof = False
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=env, cwd=self.dir)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        started = self.wait_event(lambda e: e["event"] in ("started", "error"), start_timeout)
        if started["event"] != "started":
            raise AssertionError(f"{name} did not start: {started}")
        self.id = started["id"]
        self.tcp = started["tcp"]
        self.udp = started["udp"]

    def _read(self):
        for raw in self.proc.stdout:
            try:
                ev = json.loads(raw)
                if not isinstance(ev, dict) or "event" not in ev:
                    raise ValueError("not an event object")
            except ValueError:
                with self._cond:
                    self.bad_lines.append(raw)
                continue
            with self._cond:
                self.events.append(ev)
                self.times.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def mark(self):
        """Index of the next event, for waiting only on what comes later."""
        with self._cond:
            return len(self.events)

    def wait_event(self, pred, timeout=WAIT, since=0):
        """The first event from index since on that satisfies pred."""
        return self.events[self.wait_index(pred, timeout, since)]

    def wait_index(self, pred, timeout=WAIT, since=0):
        """Index of the first event from since on that satisfies pred."""
        end = time.monotonic() + timeout
        with self._cond:
            i = since
            while True:
                while i < len(self.events):
                    if pred(self.events[i]):
                        return i
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or self._eof:
                    break
                self._cond.wait(left)
        raise AssertionError(f"{self.name}: no matching event within {timeout} s; "
                             f"events since {since}: {self.events[since:][-20:]}\n"
                             f"stderr: {self.stderr_tail()}")

    def expect_none(self, pred, duration, since=0):
        """Fails if an event satisfying pred arrives within duration."""
        try:
            ev = self.wait_event(pred, duration, since)
        except AssertionError:
            return
        raise AssertionError(f"{self.name}: unexpected event {ev}")

    def peers(self, timeout=WAIT):
        """The peer table as the copy lists it, keyed by id."""
        m = self.mark()
        self.command("peers")
        self.wait_event(lambda e: e["event"] == "peers-end", timeout, m)
        with self._cond:
            evs = self.events[m:]
        out = {}
        for e in evs:
            if e["event"] == "peers-end":
                break
            if e["event"] == "peer":
                out[e["id"]] = e
        return out

    def wait_peers(self, pred, timeout=WAIT):
        """Polls the peer table until pred(table) holds."""
        end = time.monotonic() + timeout
        while True:
            table = self.peers()
            if pred(table):
                return table
            if time.monotonic() >= end:
                raise AssertionError(f"{self.name}: peer table never matched: {table}")
            time.sleep(0.2)

    def quit(self, timeout=WAIT):
        """Asks the copy to end; returns its exit code."""
        self.command("quit")
        return self.proc.wait(timeout)

    def close(self):
        """Ends the copy however it is; safe to call twice."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()  # end of input quits too
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        for f in (self.proc.stdin, self.proc.stdout, self._stderr):
            try:
                f.close()
            except OSError:
                pass

    def stderr_tail(self):
        try:
            return self.stderr_path.read_text(errors="replace")[-2000:]
        except OSError:
            return ""


def is_change(peer_id, **fields):
    """Predicate: a peer-changed event for peer_id with these members."""
    def pred(e):
        return (e["event"] == "peer-changed" and e.get("id") == peer_id
                and all(e.get(k) == v for k, v in fields.items()))
    return pred


def proc_status_kb(pid, key):
    """A number from /proc/PID/status, such as VmRSS (kB) or Threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
