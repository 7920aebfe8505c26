#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Velmora
# need, when any of them is missing. Does nothing when all are there.
#
#   scripts/setup.sh [PACKAGE...]   (with names: only those, e.g. for a tool
#                                    that only one script needs)
set -euo pipefail

# One list for everything; add new needs here.
PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config g++
  # formatting (scripts/format.sh, the "format" stage of scripts/test.sh)
  clang-format
  # fuzzing: clang and its sanitizer/libFuzzer runtime
  clang-14 libclang-rt-14-dev
  # libraries
  libssl-dev nlohmann-json3-dev qt6-base-dev libcurl4-openssl-dev libzip-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # network namespaces for the tests (ip, unshare, nsenter) and test drivers
  iproute2 util-linux python3 socat nftables stunnel4 openssl
  # a local SMTP server for the contact form test
  python3-aiosmtpd
  # the relay web service, and its in-process tests
  php-cli php-sqlite3 phpunit
  # the relay on its production stack and on PostgreSQL (tests and bench)
  php-fpm php-pgsql nginx postgresql
  # the desktop program's SVG icon (Qt's SVG image and icon plugins)
  libqt6svg6
  # screenshots for the documentation (scripts/screenshots.sh)
  xvfb xauth xdotool
  # a private session bus for the desktop-notification test
  dbus-daemon
  # the command-line test watches for sockets; the Debian package and its checks
  strace dpkg-dev lintian appstream
  # the Windows installer and its signatures (scripts/windows.sh)
  nsis osslsigncode
  # the manual pages rendered as a reader sees them (the command-line test)
  groff-base
)
if [[ $# -gt 0 ]]; then
  PACKAGES=("$@")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt run to let go of the lock instead of failing at once.
apt_opts=(-y -q -o DPkg::Lock::Timeout=600)

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root=(sudo -n env DEBIAN_FRONTEND=noninteractive)
else
  echo "setup: these packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

"${as_root[@]}" apt-get update -q -o DPkg::Lock::Timeout=600
"${as_root[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"
