"""libcurl costs nothing until the relay is used: a copy with the relay off
never maps it (nor the libraries it pulls in) and never opens the sealed
relay secret, and one that starts the relay loads it then. libcrypto is
mapped in every run: the copy's identity key is opened at start. Run under
tests/support/vlns run."""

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

    def test_relay_off_never_loads_libcurl(self):
        # A first start makes no relay secret; the key store holds the key
        # that seals the copy's identity.
        a = Copy(self.root, "alice")
        self.addCleanup(a.close)
        self.assert_lean(a)
        a.close()
        self.assertTrue((a.dir / "config" / "velmora-keys" / "data.key").exists())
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
