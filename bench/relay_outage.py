"""Messages through a relay that keeps going away: two velmora-cli copies
that meet only through the relay service (php -S on loopback) send to each
other at 10 messages a second each way for 5 minutes while the relay is
killed every 30 s and started again after 2 s. Reports how many messages
arrived, how many were reported undelivered, lost without a report, and
shown twice, and how long they took from the send command to the
receiver's message event. --cli names the program, so an older build can be measured the
same way.

Only inside the test namespaces:
    tests/support/vlns run -- python3 bench/relay_outage.py --cli=build/cli/velmora-cli \
        [--seconds 300] [--restart-every 30] [--down 2]
"""

import argparse
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the test modules
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
from test_relay_outage import outage_run  # noqa: E402
import relaytest  # noqa: E402  (put on the path by relaynet, through test_relay_outage)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True, help="the velmora-cli to measure")
    ap.add_argument("--seconds", type=float, default=300.0, help="how long both copies send (default 300)")
    ap.add_argument("--restart-every", type=float, default=30.0, help="seconds between relay kills (default 30)")
    ap.add_argument("--down", type=float, default=2.0, help="seconds the relay stays away (default 2)")
    ap.add_argument("--rate", type=float, default=10.0, help="messages a second each way (default 10)")
    args = ap.parse_args()
    if os.environ.get("VLNS") != "1":
        sys.exit("relay_outage.py runs only inside the test namespaces: tests/support/vlns run -- python3 %s"
                 % sys.argv[0])
    if not 0 < args.seconds <= 3600 or not 0 < args.down < args.restart_every or not 0 < args.rate <= 50:
        sys.exit("relay_outage.py: --seconds up to 3600, 0 < --down < --restart-every, --rate up to 50")
    why = relaytest.php_available()
    if why:
        sys.exit("relay_outage.py: " + why)
    with tempfile.TemporaryDirectory(prefix="vlbench-") as tmp:
        r = outage_run(tmp, args.seconds, args.restart_every, args.down, args.rate,
                       cli=[os.path.abspath(args.cli)], log=lambda t: print(t, flush=True))
    sent = r["sent"]
    pct = lambda n: 100.0 * n / sent if sent else 0.0  # noqa: E731
    print(f"{args.seconds:.0f} s at {args.rate:g}/s each way, relay away {args.down:g} s every "
          f"{args.restart_every:g} s ({r['restarts']} times)")
    print(f"sent {sent}, arrived {r['received'] - r['twice']} ({pct(r['received'] - r['twice']):.2f}%), "
          f"missing {r['missing']} ({pct(r['missing']):.2f}%): reported undelivered {r['reported']}, "
          f"lost without a report {r['lost_unreported']}; shown twice {r['twice']}")
    print(f"send to message: median {r['delay_median']:.2f} s, p99 {r['delay_p99']:.2f} s, "
          f"max {r['delay_max']:.2f} s")


if __name__ == "__main__":
    main()
