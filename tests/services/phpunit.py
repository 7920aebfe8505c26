"""Runs the relay's in-process PHP tests (tests/services/php) with PHPUnit:
on SQLite, or on PostgreSQL when pgcluster.py runs this (VL_RELAY_PG).
Exit 77 (skipped) where phpunit or php with the PDO drivers is missing."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relaytest import require_php_or_skip  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "php")

if __name__ == "__main__":
    require_php_or_skip()
    phpunit = shutil.which("phpunit")
    if not phpunit:
        print("skipped: phpunit is not installed (scripts/setup.sh installs phpunit)", file=sys.stderr)
        sys.exit(77)
    sys.exit(subprocess.call([phpunit, "--do-not-cache-result", "--colors=never",
                              "--bootstrap", os.path.join(HERE, "bootstrap.php"), HERE] + sys.argv[1:]))
