"""velmora-cli.exe under Wine reads its path arguments in full Unicode.

The settings file and the relay key file sit in a folder whose name has
letters outside the ANSI code page (Wine's is 1252 here): a program that
reads its arguments through main's argv gets them with '?' in their place
and opens other files.

Run under tests/support/vlns run -- with --cli=velmora-cli.exe
--vlwine=tests/support/vlwine."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "net"))
import vlcli  # noqa: E402
from vlcli import Copy  # noqa: E402

VLWINE = next((os.path.abspath(a[len("--vlwine="):]) for a in sys.argv[1:]
               if a.startswith("--vlwine=")), "")
# Wine decodes the Unix command line by the locale: make it UTF-8.
os.environ["LC_ALL"] = "C.UTF-8"
UDP = 50123  # not the default: seen only when the file was read


class UnicodeArguments(unittest.TestCase):
    def test_paths_in_unicode_folder(self):
        for with_key in (False, True):
            with self.subTest(relay_key_file=with_key):
                self.start_in_unicode_folder(with_key)

    def start_in_unicode_folder(self, with_key):
        tmp = tempfile.TemporaryDirectory(prefix="vlargs-")
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name) / "Zoë Δ ü 日本"
        root.mkdir()
        args = []
        if with_key:
            key = root / "relay key ё.txt"
            key.write_text("k1\n", encoding="utf-8")
            args.append(f"--relay-key-file={key}")
        c = Copy(root, "Zoë", udp=UDP, tcp=UDP + 1, cli=[VLWINE, vlcli.cli_path()], args=args,
                 start_timeout=60.0)
        self.addCleanup(c.close)
        self.assertEqual(c.udp, UDP, "the settings file was not the one given")
        self.assertEqual(c.quit(), 0, c.stderr_tail())
        # The new id is saved into the given file, and no other folder was made.
        self.assertIn(f"Id={c.id}", c.config.read_text(encoding="utf-8"))
        self.assertEqual([p.name for p in Path(tmp.name).iterdir()], [root.name])

VELMORA = next((os.path.abspath(a[len("--velmora="):]) for a in sys.argv[1:]
                if a.startswith("--velmora=")), "")


@unittest.skipUnless(VELMORA, "velmora.exe not built (no Qt for Windows)")
class GuiProgramAnswers(unittest.TestCase):
    """velmora.exe is a GUI program, which Windows starts without a console:
    its --help, --version and usage errors go to a redirected output, or to
    the console it was started from (a terminal here, which Wine makes a
    console; Wine has no way to show the message box case)."""

    CASES = [
        (["--version"], 0, "velmora "),
        (["--help"], 0, "--config=PATH"),
        (["--no-such-option"], 2, "velmora: unknown option '--no-such-option'"),
    ]

    def test_redirected_to_pipes(self):
        for args, code, text in self.CASES:
            with self.subTest(args=args):
                r = subprocess.run([VLWINE, VELMORA, *args], capture_output=True, text=True,
                                   timeout=120, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stdout if code == 0 else r.stderr)
                self.assertEqual(r.stderr if code == 0 else r.stdout, "")

    def test_in_a_console(self):
        if not shutil.which("script"):
            self.skipTest("no script(1) for a terminal")
        for args, code, text in self.CASES:
            with self.subTest(args=args):
                cmd = " ".join(shlex.quote(a) for a in [VLWINE, VELMORA, *args])
                r = subprocess.run(["script", "-qec", cmd, "/dev/null"], capture_output=True,
                                   text=True, timeout=120, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, code, r.stdout)
                self.assertIn(text, r.stdout)


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=[a for a in vlcli.strip_own_args()
                        if not a.startswith(("--vlwine=", "--velmora="))])
