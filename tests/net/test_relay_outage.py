"""Two copies that meet only through the relay service (php -S on loopback)
send to each other at about 10 messages a second each way while the relay
is killed and started again several times: every message arrives, none
twice, and none is reported undelivered. Run under tests/support/vlns run.

outage_run() is shared with bench/relay_outage.py, which runs the long form."""

import collections
import tempfile
import threading
import time
import unittest

import relaynet
import vlcli
from relaynet import relaytest

KEY = "relay-outage-key"


def outage_run(root, seconds, restart_every, down, rate=10.0, drain=150.0, cli=None, log=None):
    """Sends for `seconds` at `rate` messages a second each way while the
    relay goes away for `down` seconds every `restart_every` seconds, then
    waits up to `drain` seconds for what is still on its way. Returns the
    counts: sent, received, shown twice, reported undelivered, lost without
    a report; and the sent events' ids."""
    relay = relaytest.RelayServer({"access_key": KEY}, workers=4)
    copies = []
    try:
        a, b = relaynet.start_pair(root, relay, KEY, "outage", keep=copies.append, cli=cli)
        relaynet.wait_met(a, b, timeout=30)
        marks = {c: c.mark() for c in copies}

        stop = threading.Event()
        restarts = []

        def restarter():
            while not stop.wait(restart_every - down):
                relay.stop()
                restarts.append(time.monotonic())
                if log:
                    log(f"relay down ({len(restarts)})")
                stop.wait(down)
                relay.start()

        texts = {a: [], b: []}  # what each copy sent
        sent_at = {}  # text -> when the send command went
        t = threading.Thread(target=restarter, daemon=True)
        t.start()
        start = time.monotonic()
        n = 0
        # Bounded: seconds * rate rounds, one message each way per round.
        while n < int(seconds * rate):
            n += 1
            for me, other in ((a, b), (b, a)):
                text = f"{me.name}-{n}"
                sent_at[text] = time.monotonic()
                me.command(f"send {other.id} {text}")
                texts[me].append(text)
            pause = start + n / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        stop.set()
        t.join()
        if relay.proc.poll() is not None:
            relay.start()

        def tally():
            got, failed = {}, {}
            for me, other in ((a, b), (b, a)):
                with other._cond:
                    evs = list(other.events[marks[other]:])
                got[me] = collections.Counter(e["text"] for e in evs
                                              if e["event"] == "message" and e["from"] == me.id)
                with me._cond:
                    mine = list(me.events[marks[me]:])
                failed[me] = [e for e in mine if e["event"] == "send-failed"]
            return got, failed

        end = time.monotonic() + drain
        while True:
            got, failed = tally()
            done = all(len(got[c]) + len(failed[c]) >= len(texts[c]) for c in copies)
            if done or time.monotonic() > end:
                break
            time.sleep(0.5)

        delays = []  # send command to the receiver's first message event
        for c in copies:
            with c._cond:
                shown = list(zip(c.events[marks[c]:], c.times[marks[c]:]))
            seen = set()
            for e, at in shown:
                if e["event"] == "message" and e["text"] in sent_at and e["text"] not in seen:
                    seen.add(e["text"])
                    delays.append(at - sent_at[e["text"]])
        delays.sort()
        ids = []
        for c in copies:
            with c._cond:
                ids += [e.get("id") for e in c.events[marks[c]:] if e["event"] == "sent"]
        sent = sum(len(v) for v in texts.values())
        received = sum(len(got[c]) for c in copies)
        twice = sum(k - 1 for c in copies for k in got[c].values() if k > 1)
        reported = sum(len(failed[c]) for c in copies)
        missing = sum(1 for c in copies for x in texts[c] if x not in got[c])
        return {"sent": sent, "received": received, "twice": twice, "reported": reported,
                "lost_unreported": max(0, missing - reported), "missing": missing,
                "restarts": len(restarts), "ids": ids,
                "delay_median": delays[len(delays) // 2] if delays else 0.0,
                "delay_p99": delays[min(len(delays) - 1, int(0.99 * len(delays)))] if delays else 0.0,
                "delay_max": delays[-1] if delays else 0.0,
                "bad_lines": sum(len(c.bad_lines) for c in copies)}
    finally:
        for c in copies:
            c.close()
        relay.close()


class RelayOutage(relaynet.RelayCase):
    def test_no_message_lost_or_shown_twice_across_restarts(self):
        with tempfile.TemporaryDirectory(prefix="vlnet-") as tmp:
            # 40 s with the relay away for 3 s every 10 s.
            r = outage_run(tmp, seconds=40, restart_every=10, down=3)
        self.assertGreaterEqual(r["restarts"], 3, r)
        self.assertEqual(r["bad_lines"], 0)
        self.assertEqual((r["missing"], r["reported"], r["twice"]), (0, 0, 0),
                         {k: v for k, v in r.items() if k != "ids"})
        self.assertEqual(r["received"], r["sent"])
        # Every send named the id it used, each one its own.
        self.assertEqual(len(r["ids"]), r["sent"])
        self.assertTrue(all(isinstance(i, str) and len(i) == 36 for i in r["ids"]))
        self.assertEqual(len(set(r["ids"])), len(r["ids"]))


if __name__ == "__main__":
    vlcli.require_private_netns()
    unittest.main(argv=vlcli.strip_own_args())
