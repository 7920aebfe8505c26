"""libcurl and libcrypto cost nothing until the relay is used: a copy with
the relay off never maps them (nor the libraries they pull in) and never
touches the key store, and one that starts the relay loads them then. Run
under tests/support/vlns run."""

import tempfile
import unittest
from unittest import mock

import vlcli
from vlcli import Copy


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
        return {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}


def maps(pid, prefix):
    return any(name.startswith(prefix) for name in mapped_libraries(pid))


def stored_secret(copy):
    lines = (copy.dir / "velmora.ini").read_text(encoding="utf-8").splitlines()
    return next((l[len("Secret="):] for l in lines if l.startswith("Secret=")), None)


class LibcurlOnlyWithTheRelay(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def assert_lean(self, copy):
        copy.command("name " + copy.name)  # saves the settings
        copy.command("peers")
        copy.wait_event(lambda e: e["event"] == "peers-end")
        libs = sorted(mapped_libraries(copy.proc.pid))
        self.assertFalse(maps(copy.proc.pid, "libcurl"), libs)
        self.assertFalse(maps(copy.proc.pid, "libcrypto"), libs)

    def test_relay_off_never_loads_libcurl_nor_libcrypto(self):
        # A first start makes no secret, so it needs no key store.
        a = Copy(self.root, "alice")
        self.addCleanup(a.close)
        self.assert_lean(a)
        a.close()
        self.assertFalse((a.dir / "config" / "velmora-keys").exists())
        self.assertEqual(stored_secret(a), "")

        # Once a relay run has sealed a secret, a later run without the relay
        # leaves it sealed and unopened.
        with mock.patch.object(vlcli, "write_settings", lambda *args: None):
            b = Copy(self.root, "alice", args=["--relay=http://127.0.0.1:9/", "--relay-key=k"])
            self.addCleanup(b.close)
            b.wait_event(lambda e: e["event"] == "relay-status" and "unreachable" in e.get("text", ""))
            b.close()
            secret = stored_secret(b)
            self.assertTrue(secret.startswith("dp1:"), secret)
            c = Copy(self.root, "alice")
            self.addCleanup(c.close)
            self.assert_lean(c)
            c.close()
        self.assertEqual(stored_secret(c), secret)

    def test_relay_start_loads_libcurl(self):
        # Nothing listens on port 9: the relay thread starts, fails to reach
        # it and says so; libcurl is loaded by then.
        a = Copy(self.root, "bob", args=["--relay=http://127.0.0.1:9/", "--relay-key=k"])
        self.addCleanup(a.close)
        a.wait_event(lambda e: e["event"] == "relay-status" and "unreachable" in e.get("text", ""))
        self.assertTrue(maps(a.proc.pid, "libcurl"))
        self.assertTrue(maps(a.proc.pid, "libcrypto"))


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
