#!/usr/bin/env bash
# The run command: installs what is missing, builds every program (so that
# `cmake --install build` works right after), and starts Velmora (the desktop
# program). Arguments are passed on (for example --config=PATH).
# The desktop program needs a graphical session; without one it says so and
# points to build/cli/velmora-cli, the copy without windows (see README).
# Note: the program announces itself by UDP broadcast on the local network.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# What `cmake --install build` installs; the tests and benchmarks are left
# to scripts/test.sh.
cmake --build build --target velmora velmora-cli vlupdater vl_dist_files -j "$(nproc)"
exec build/ui/velmora "$@"
