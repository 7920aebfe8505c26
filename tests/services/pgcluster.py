"""Runs a command beside a throw-away PostgreSQL cluster:

    python3 pgcluster.py [--durable] -- CMD [ARGS...]

The cluster is made with initdb in a temporary folder, listens on a Unix
socket in that folder only (no TCP port at all), trusts local connections
and goes with its folder when CMD ends. Without --durable it runs without
fsync (a throw-away cluster for tests); --durable keeps PostgreSQL's own
defaults, for benchmarks. CMD sees VL_RELAY_PG (the PDO DSN
part "host=...;dbname=postgres"), VL_RELAY_PG_USER and VL_RELAY_PG_PID (the
server's process, for CPU figures). PostgreSQL refuses to
run as root: as root the cluster runs as the system user "nobody" (runuser).
It is started outside the test's network namespace because the user
namespace of tests/support/vlns maps only one user, but without a TCP
listener it has nothing to reach from there. Exit 77 (skipped) when
PostgreSQL or a way to run it is missing."""

import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

USER = "vl"


def pg_bin(name):
    found = shutil.which(name)
    if found:
        return found
    # Debian keeps the server programs out of PATH.
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name),
                      key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return versions[-1] if versions else None


def skip(why):
    print("skipped: " + why, file=sys.stderr)
    sys.exit(77)


def main():
    if "--" not in sys.argv:
        sys.exit("usage: pgcluster.py -- CMD [ARGS...]")
    cmd = sys.argv[sys.argv.index("--") + 1:]
    initdb, pg_ctl = pg_bin("initdb"), pg_bin("pg_ctl")
    if not initdb or not pg_ctl:
        skip("PostgreSQL is not installed (scripts/setup.sh installs postgresql)")
    as_user = []
    if os.geteuid() == 0:
        runuser = shutil.which("runuser")
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            runuser = None
        if not runuser:
            skip("running as root without runuser or a user 'nobody' to run PostgreSQL as")
        as_user = [runuser, "-u", "nobody", "--"]

    tmp = tempfile.mkdtemp(prefix="vlpg-")
    data = os.path.join(tmp, "data")
    log = os.path.join(tmp, "server.log")
    try:
        if as_user:
            os.chown(tmp, pwd.getpwnam("nobody").pw_uid, -1)
        os.chmod(tmp, 0o755)
        r = subprocess.run(as_user + [initdb, "-D", data, "-U", USER, "--auth=trust", "-E", "UTF8", "--no-sync",
                                      "--no-instructions"], capture_output=True, text=True)
        if r.returncode != 0:
            skip("initdb failed: " + (r.stderr or r.stdout).strip()[-500:])
        # No TCP listener; durability is not the point of a throw-away cluster.
        opts = "-c listen_addresses='' -c unix_socket_directories=%s -c max_connections=300" % tmp
        if "--durable" not in sys.argv[:sys.argv.index("--")]:
            opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
        r = subprocess.run(as_user + [pg_ctl, "-D", data, "-o", opts, "-l", log, "-w", "-t", "30", "start"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            text = open(log).read() if os.path.exists(log) else ""
            print("pgcluster: the server did not start:\n" + r.stdout + r.stderr + text, file=sys.stderr)
            return 1
        try:
            with open(os.path.join(data, "postmaster.pid")) as f:
                pid = f.readline().strip()
            env = dict(os.environ, VL_RELAY_PG="host=%s;dbname=postgres" % tmp, VL_RELAY_PG_USER=USER,
                       VL_RELAY_PG_PID=pid)
            return subprocess.call(cmd, env=env)
        finally:
            subprocess.run(as_user + [pg_ctl, "-D", data, "-m", "immediate", "-w", "stop"], capture_output=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
