"""libcurl costs nothing until the relay is used: a copy with the relay off
never maps it (nor the libraries it pulls in), and one that starts the relay
loads it then. Run under tests/support/vlns run."""

import tempfile
import unittest

import vlcli
from vlcli import Copy


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
        return {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}


def maps_curl(pid):
    return any(name.startswith("libcurl") for name in mapped_libraries(pid))


class LibcurlOnlyWithTheRelay(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vlnet-")
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def test_relay_off_never_loads_libcurl(self):
        a = Copy(self.root, "alice")
        self.addCleanup(a.close)
        a.command("peers")
        a.wait_event(lambda e: e["event"] == "peers-end")
        self.assertFalse(maps_curl(a.proc.pid), sorted(mapped_libraries(a.proc.pid)))

    def test_relay_start_loads_libcurl(self):
        # Nothing listens on port 9: the relay thread starts, fails to reach
        # it and says so; libcurl is loaded by then.
        a = Copy(self.root, "bob", args=["--relay=http://127.0.0.1:9/", "--relay-key=k"])
        self.addCleanup(a.close)
        a.wait_event(lambda e: e["event"] == "relay-status" and "unreachable" in e.get("text", ""))
        self.assertTrue(maps_curl(a.proc.pid))


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
