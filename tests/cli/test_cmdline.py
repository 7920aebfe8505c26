"""The command lines of velmora and velmora-cli, and one copy per settings file.

Options that answer at once (--help, --version, mistakes) must do so before
the program opens a socket: each such run is traced (strace) and may not have
made an Internet socket. A full start is traced too, which shows that the
trace sees the sockets the program does make.
"""

import hashlib
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "net"))
import vlcli  # noqa: E402


def desktop_path(probe=False):
    """velmora, or with probe the build of it that reports on standard error
    when its window is shown and when it is brought to the front."""
    flag = "--velmora-probe=" if probe else "--velmora="
    for a in sys.argv[1:]:
        if a.startswith(flag):
            return os.path.abspath(a[len(flag):])
    return ""


INET_SOCKET = re.compile(r"socket\((AF|PF)_INET6?\b")


class Run:
    """One traced run of a program to its end."""

    def __init__(self, argv, env, stdin=b"", cwd=None, timeout=30):
        # LeakSanitizer cannot run under a tracer; the untraced tests keep it.
        env = dict(env, ASAN_OPTIONS=(env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        fd, trace = tempfile.mkstemp(prefix="vltrace-")
        os.close(fd)
        try:
            p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket", "-o", trace, *argv],
                               input=stdin, capture_output=True, env=env, cwd=cwd, timeout=timeout)
            self.trace = Path(trace).read_text(errors="replace")
        finally:
            os.unlink(trace)
        self.code = p.returncode
        self.out = p.stdout.decode("utf-8", "replace")
        self.err = p.stderr.decode("utf-8", "replace")
        self.inet = INET_SOCKET.findall(self.trace)

    def events(self):
        return [json.loads(l) for l in self.out.splitlines() if l.startswith("{")]


class CommandLines(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.env = dict(os.environ)
        for sub in ("home", "config", "data", "run"):
            (self.root / sub).mkdir()
        (self.root / "run").chmod(0o700)
        self.env.update(HOME=str(self.root / "home"), XDG_CONFIG_HOME=str(self.root / "config"),
                        XDG_DATA_HOME=str(self.root / "data"), XDG_RUNTIME_DIR=str(self.root / "run"))
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.env.pop(var, None)
        self.cli = vlcli.cli_path()
        self.desktop = desktop_path()

    def tearDown(self):
        self.tmp.cleanup()

    def check_quick(self, argv, code, out="", err="", env=None):
        r = Run(argv, env or self.env, cwd=self.root)
        what = f"{argv[1:]}: exit {r.code}\nstdout: {r.out}\nstderr: {r.err}"
        self.assertEqual(r.code, code, what)
        self.assertIn(out, r.out, what)
        self.assertIn(err, r.err, what)
        self.assertEqual(r.inet, [], f"{argv[1:]} opened a socket:\n{r.trace}")
        return r

    def test_answers_and_mistakes_open_no_socket(self):
        programs = [(self.cli, "velmora-cli")]
        if self.desktop:
            programs.append((self.desktop, "velmora"))
        for path, name in programs:
            with self.subTest(program=name):
                cases = [
                    (["--help"], 0, "--config=PATH", ""),
                    (["-h"], 0, "usage: " + name, ""),
                    (["--version"], 0, name + " ", ""),
                    (["--bogus"], 2, "", "usage: " + name),
                    (["--config=x.ini", "--bogus=1"], 2, "", "unknown option '--bogus'"),
                    (["stray"], 2, "", "unexpected argument 'stray'"),
                    (["--config="], 2, "", "needs a file name"),
                    (["--config"], 2, "", "needs a value"),
                    (["--config=", "--help"], 2, "", "needs a file name"),
                    (["--help", "--bogus"], 0, "usage: " + name, ""),
                ]
                for args, code, out, err in cases:
                    self.check_quick([path, *args], code, out, err)
                # Nothing was made on the way.
                self.assertEqual(list((self.root / "data").iterdir()), [])
                self.assertFalse((self.root / "x.ini").exists())

        r = Run([self.cli, "--version"], self.env)
        self.assertRegex(r.out, r"^velmora-cli \d+\.\d+\.\d+\n$")
        r = Run([self.cli, "--help"], self.env)
        for word in ("--relay-key-file=PATH", "--accept-files", "Commands:", "accept FID [PATH]", "help"):
            self.assertIn(word, r.out)
        self.check_quick([self.cli, "--accept-files=yes"], 2, "", "takes no value")

    @unittest.skipUnless(desktop_path(), "the desktop program is not built")
    def test_desktop_without_a_graphical_session(self):
        r = self.check_quick([self.desktop, "--config=" + str(self.root / "d.ini")], 1, "", "velmora-cli")
        self.assertIn("graphical session", r.err)
        self.assertEqual(len(r.err.strip().splitlines()), 1, r.err)

    def test_a_full_start_is_seen_and_takes_the_spaced_config(self):
        config = self.root / "spaced dir" / "v.ini"
        r = Run([self.cli, "--config", str(config)], self.env, stdin=b"help\nquit\n", cwd=self.root)
        self.assertEqual(r.code, 0, r.err + r.out)
        self.assertNotEqual(r.inet, [], "the trace must see the sockets of a real start:\n" + r.trace)
        evs = r.events()
        self.assertEqual(evs[0]["event"], "started", evs)
        helps = [e for e in evs if e["event"] == "help"]
        self.assertEqual(len(helps), 1, evs)
        listed = [c["command"].split()[0] for c in helps[0]["commands"]]
        for cmd in ("peers", "send", "broadcast", "status", "name", "refresh", "offer", "accept",
                    "decline", "cancel", "transfers", "clear", "check", "help", "quit"):
            self.assertIn(cmd, listed)
        self.check_manual(listed)
        self.assertTrue(config.exists())
        self.assertFalse(Path(str(config) + ".lock").exists(), "a clean end removes the lock")

    def check_manual(self, listed):
        """The manual page, as a reader sees it, documents every command the
        program lists, and writes the escapes of TEXT as they are typed."""
        page = Path(__file__).resolve().parents[2] / "dist" / "velmora-cli.1"
        r = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", str(page)],
                           capture_output=True, text=True, env=dict(self.env, LC_ALL="C.UTF-8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout
        self.assertIn('"\\n" stands for a line break and "\\\\" for a backslash', text)
        commands = text.split("COMMANDS", 1)[1].split("EVENTS", 1)[0]
        documented = {line.split()[0] for line in commands.splitlines()
                      if line.startswith("       ") and not line.startswith("              ")
                      and line.strip()}
        for cmd in listed:
            self.assertIn(cmd, documented, commands)

    def test_relay_key_file(self):
        keys = []

        class Relay(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                keys.append(self.headers.get("X-VL-Key"))
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                body = b'{"ok":true,"users":[],"msgs":[],"files":[]}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            keyfile = self.root / "relay.key"
            keyfile.write_text("s3cret-key\r\nsecond line\n")
            c = vlcli.Copy(self.root, "k", args=[f"--relay=http://127.0.0.1:{server.server_port}/",
                                                 f"--relay-key-file={keyfile}"])
            try:
                self.assertTrue(vlcli_wait(lambda: keys, 10), "the relay was never asked")
                self.assertEqual(set(keys), {"s3cret-key"})
                self.assertNotIn("s3cret-key", " ".join(Path(f"/proc/{c.proc.pid}/cmdline").read_text().split("\0")))
            finally:
                c.close()
        finally:
            server.shutdown()

        r = Run([self.cli, f"--config={self.root / 'm.ini'}", f"--relay-key-file={self.root / 'none'}"], self.env)
        self.assertEqual(r.code, 1, r.out + r.err)
        self.assertEqual(r.events()[0]["event"], "error")
        self.assertIn("relay key", r.events()[0]["text"])
        self.assertEqual(r.inet, [])


def vlcli_wait(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return bool(pred())


class OneCopyPerSettingsFile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def second_cli(self, copy):
        env = dict(os.environ, HOME=str(copy.dir / "home"), XDG_DATA_HOME=str(copy.dir / "data"),
                   XDG_CONFIG_HOME=str(copy.dir / "config"))
        return Run([vlcli.cli_path(), f"--config={copy.config}"], env, stdin=b"quit\n")

    def test_cli_refuses_a_settings_file_in_use(self):
        a = vlcli.Copy(self.root, "a")
        try:
            r = self.second_cli(a)
            self.assertEqual(r.code, 1, r.out + r.err)
            ev = r.events()
            self.assertEqual(len(ev), 1, ev)
            self.assertEqual(ev[0]["event"], "error")
            self.assertIn("already running", ev[0]["text"])
            self.assertIn(f"process {a.proc.pid}", ev[0]["text"])
            self.assertEqual(r.inet, [], "refused before any socket")
            # Another settings file runs beside it.
            b = vlcli.Copy(self.root, "b", udp=50000, tcp=50001)
            self.assertEqual(b.quit(), 0)
            a.command("peers")
            a.wait_event(lambda e: e["event"] == "peers-end")
        finally:
            pid = a.proc.pid
            os.kill(pid, signal.SIGKILL)
            a.proc.wait()
        # A copy that was killed leaves its lock file, but no lock.
        self.assertTrue(Path(str(a.config) + ".lock").exists())
        again = vlcli.Copy(self.root, "a")
        self.assertEqual(again.quit(), 0)

    @unittest.skipUnless(desktop_path(probe=True), "the desktop program is not built")
    def test_desktop_brings_the_running_copy_forward(self):
        def start(name, runtime=True):
            d = self.root / name
            for sub in ("home", "config", "data", "run"):
                (d / sub).mkdir(parents=True, exist_ok=True)
            vlcli.write_settings(d / "velmora.ini", name, 50000, 50001, 0, d / "downloads")
            env = dict(os.environ, HOME=str(d / "home"), XDG_CONFIG_HOME=str(d / "config"),
                       XDG_DATA_HOME=str(d / "data"), XDG_RUNTIME_DIR=str(self.root / "run"),
                       QT_QPA_PLATFORM="offscreen", VELMORA_BENCH_REPORT="1")
            (self.root / "run").mkdir(exist_ok=True, mode=0o700)
            if not runtime:
                # No runtime folder, and a shared temporary folder in which
                # someone else made folders under every name a copy there
                # might use: the hand-off must not depend on it.
                del env["XDG_RUNTIME_DIR"]
                shared = self.root / "shared"
                env["TMPDIR"] = str(shared)
                key = hashlib.sha256(str((d / "velmora.ini").resolve()).encode()).hexdigest()[:32]
                for planted in (shared / f"velmora-{key}", shared / "velmora"):
                    planted.mkdir(parents=True, exist_ok=True)
            with open(d / "stderr.txt", "wb") as err:
                # The running copies report; the later start is velmora itself.
                p = subprocess.Popen([desktop_path(probe=True), f"--config={d / 'velmora.ini'}"],
                                     env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            return p, d, env

        def stderr_of(d):
            return (d / "stderr.txt").read_text(errors="replace")

        procs = []
        try:
            first, d1, env1 = start("one", runtime=False)
            procs.append(first)
            self.assertTrue(vlcli_wait(lambda: "velmora: shown" in stderr_of(d1), 20), stderr_of(d1))
            # What only the relay, an update or a sent folder needs is not
            # loaded for the window (nor a network library for this check);
            # libcrypto is, for the copy's identity key.
            with open(f"/proc/{first.pid}/maps", encoding="utf-8", errors="replace") as f:
                libs = {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}
            for lib in ("libzip", "libcurl", "libQt6Network"):
                self.assertFalse(any(name.startswith(lib) for name in libs), (lib, sorted(libs)))

            second = subprocess.run([desktop_path(), f"--config={d1 / 'velmora.ini'}"], env=env1,
                                    capture_output=True, timeout=20)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertTrue(vlcli_wait(lambda: "brought to the front" in stderr_of(d1), 5), stderr_of(d1))
            self.assertIsNone(first.poll(), "the running copy goes on")
            self.assertNotIn("cannot listen", stderr_of(d1))

            # The headless program refuses the same file.
            r = Run([vlcli.cli_path(), f"--config={d1 / 'velmora.ini'}"], env1, stdin=b"quit\n")
            self.assertEqual(r.code, 1, r.out)
            self.assertIn("already running", r.events()[0]["text"])

            # A second settings file is a second copy.
            other, d2, _ = start("two")
            procs.append(other)
            self.assertTrue(vlcli_wait(lambda: "velmora: shown" in stderr_of(d2), 20), stderr_of(d2))
            self.assertIsNone(first.poll())
        finally:
            for p in procs:
                p.kill()
                p.wait()


def require_tracer():
    """The socket checks need strace, and a system that lets it trace."""
    try:
        ok = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket", "-o", os.devnull, "true"],
                            capture_output=True, timeout=30).returncode == 0
    except OSError:
        ok = False
    if not ok:
        sys.stderr.write("strace cannot trace here (missing, or ptrace not allowed)\n")
        sys.exit(77)


if __name__ == "__main__":
    vlcli.require_private_netns()
    require_tracer()
    unittest.main(argv=[a for a in vlcli.strip_own_args() if not a.startswith("--velmora")])
