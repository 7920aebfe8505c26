"""The desktop program as a user runs it: velmora in a virtual X server
(Xvfb, no window manager, no tray) beside a velmora-cli peer, inside a
private network namespace. With a chat window open and in front, Ctrl+Q ends
the program within a few seconds through its normal stop: the peer sees it
go offline ("depart") and the settings file is written again.

Run under tests/support/vlns run, with --cli=PATH and --velmora=PATH."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402


def arg(name):
    for a in sys.argv[1:]:
        if a.startswith(f"--{name}="):
            return os.path.abspath(a[len(name) + 3:])
    return ""


VELMORA = arg("velmora")


class DesktopQuit(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlquit-")
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        # Xvfb picks a free display and tells it on a pipe.
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-auth", "/dev/null"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(self._stop, self.xvfb)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        self.assertTrue(display, "Xvfb gave no display")
        self.display = ":" + display

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def xdotool(self, *args, timeout=5):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=timeout)

    def test_ctrl_q_with_a_chat_window_open(self):
        tom = Copy(self.root, "tom", tcp=50101)
        self.addCleanup(tom.close)

        me = self.root / "maria"
        for sub in ("home", "config", "data"):
            (me / sub).mkdir(parents=True)
        ini = me / "velmora.ini"
        vlcli.write_settings(ini, "Maria", 50000, 50001, 0, me / "downloads")
        # Open chat windows for messages; closing would only hide to a tray.
        text = ini.read_bytes().replace(b"PopupOnMessage=0", b"PopupOnMessage=1")
        ini.write_bytes(text + b"MinimizeToTray=1\r\n")
        env = dict(os.environ, DISPLAY=self.display, HOME=str(me / "home"),
                   XDG_CONFIG_HOME=str(me / "config"), XDG_DATA_HOME=str(me / "data"))
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        err = open(me / "stderr.txt", "wb")
        self.addCleanup(err.close)
        app = subprocess.Popen([VELMORA, f"--config={ini}"], env=env, stderr=err,
                               stdout=subprocess.DEVNULL, cwd=me)
        self.addCleanup(self._stop, app)

        table = tom.wait_peers(lambda t: any(p["name"] == "Maria" and p["online"]
                                             for p in t.values()))
        maria = next(i for i, p in table.items() if p["name"] == "Maria")
        tom.command(f"send {maria} Hi Maria, lunch?")

        # The chat window pops up; put it in front as a click would.
        win = ""
        deadline = time.monotonic() + vlcli.WAIT
        while not win and time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "tom - Chat$")
            win = found.stdout.split()[0] if found.stdout.split() else ""
            if not win:
                time.sleep(0.1)
        self.assertTrue(win, "no chat window appeared")
        self.xdotool("windowfocus", "--sync", win)
        active = self.xdotool("getwindowfocus").stdout.strip()
        self.assertEqual(active, win, "the chat window did not get the focus")

        # What the program writes at its normal stop: the whole settings
        # file. Cut down now, it must come back complete.
        ini.write_bytes(b"[User]\r\nId=" + maria.encode() + b"\r\n")
        mark = tom.mark()
        t0 = time.monotonic()
        self.xdotool("key", "--window", win, "ctrl+q")
        try:
            code = app.wait(timeout=8)
        except subprocess.TimeoutExpired:
            self.fail("velmora still runs 8 s after Ctrl+Q")
        took = time.monotonic() - t0
        sys.stderr.write(f"velmora ended {took:.2f} s after Ctrl+Q\n")
        self.assertEqual(code, 0)
        self.assertLess(took, 8)

        # Gone at once ("depart"), not after the 35 s of a silent peer.
        gone = tom.wait_event(lambda e: e["event"] == "peer-changed" and e["id"] == maria
                              and not e["online"], since=mark, timeout=5)
        self.assertFalse(gone["online"])
        saved = ini.read_text(encoding="utf-8")
        self.assertIn("Name=Maria", saved)
        self.assertIn("PopupOnMessage=1", saved)


if __name__ == "__main__":
    vlcli.require_private_netns()
    if not VELMORA or not os.access(VELMORA, os.X_OK):
        sys.stderr.write("velmora not found: pass --velmora=PATH\n")
        sys.exit(1)
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            sys.stderr.write(f"{tool} is missing (scripts/setup.sh installs it)\n")
            sys.exit(77)
    unittest.main(argv=[a for a in vlcli.strip_own_args() if not a.startswith("--velmora=")])
