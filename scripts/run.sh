#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts Velmora (the
# desktop program). Arguments are passed on (for example --config=PATH).
# The headless copy is started with build/cli/velmora-cli (see README).
# Note: the program announces itself by UDP broadcast on the local network.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora velmora-cli -j "$(nproc)"
exec build/ui/velmora "$@"
