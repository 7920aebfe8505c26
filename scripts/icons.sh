#!/usr/bin/env bash
# Renders the program's icon, ui/resources/velmora.svg, into the files that
# builds without Qt's SVG support need (Windows): ui/resources/icons/
# velmora-N.png for N = 16, 20, 24, 32, 40, 48, 64, 128, 256 (in the
# program's resources beside the SVG) and ui/resources/velmora.ico holding
# all of them (embedded in the Windows programs). Run it after changing the
# SVG and commit what it writes.
#
#   scripts/icons.sh
#
# Builds tools/vlicons in build/ (the "normal" preset) and runs it; it draws
# through Qt's SVG image plugin (Debian: libqt6svg6, from scripts/setup.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh
[[ -f build/CMakeCache.txt ]] || cmake --preset normal >/dev/null
cmake --build --preset normal --target vlicons
QT_QPA_PLATFORM=offscreen build/tools/vlicons ui/resources/velmora.svg ui/resources
echo "icons: wrote ui/resources/icons/velmora-*.png and ui/resources/velmora.ico"
