#!/usr/bin/env bash
# Pictures for the documentation: velmora in a virtual X server (Xvfb) beside
# two velmora-cli peers, all inside a private network namespace, with a short
# conversation typed into a chat window and two files sent, one finished and
# one still running on a throttled link. Writes mainform.png, chatform.png,
# frmfirewall.png, contactform.png, transfersform.png, broadcastform.png,
# settingsform.png and imageform.png into the folder given (default docs/).
#
#   bash scripts/screenshots.sh [OUT_DIR]
#
# Needs xvfb, xauth and xdotool (scripts/setup.sh installs them). The build
# folder is build/ unless VL_BUILD_DIR says otherwise.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

if [[ "${1:-}" != --inside ]]; then
  out=$(realpath -m "${1:-docs}")
  build=$(realpath -m "${VL_BUILD_DIR:-build}")
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target velmora-probe velmora-cli -j "$(nproc)"
  mkdir -p "$out"
  # The copies broadcast: never outside a namespace of our own.
  exec tests/support/vlns run -- bash "$root/scripts/screenshots.sh" --inside "$out" "$build"
fi

out=$2
build=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

settings() { # FILE NAME TCP [DOWNLOADS]
  printf '[User]\r\nName=%s\r\nStatus=0\r\n[Network]\r\nUdpPort=50000\r\nTcpPort=%s\r\n[Files]\r\nDownloadDir=%s\r\n[General]\r\nPopupOnMessage=1\r\nSaveHistory=0\r\n' \
    "$2" "$3" "${4:-$work/downloads-$2}" >"$1"
}

# A copy of velmora-cli with its own folders; commands go in through a fifo.
start_peer() { # NAME TCP [ARGS...]
  local dir=$work/$1
  mkdir -p "$dir/home" "$dir/config" "$dir/data"
  settings "$dir/velmora.ini" "$1" "$2"
  mkfifo "$dir/in"
  HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data \
    "$build/cli/velmora-cli" --config="$dir/velmora.ini" "${@:3}" <"$dir/in" >"$dir/out" 2>"$dir/err" &
  pids+=($!)
  exec {fd}>"$dir/in"
  eval "fd_$1=$fd"
}
say() { # NAME COMMAND
  local fd_name="fd_$1"
  printf '%s\n' "$2" >&"${!fd_name}"
}

# Xvfb picks a free display and tells it on fd 3.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -auth /dev/null 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

start_peer Tom 50101 --accept-files
start_peer Lena 50121

# Two files for Tom: a small one that is done at once and a large one that
# is still on its way when the pictures are taken (2 MB/s on loopback).
head -c 350000 /dev/urandom >"$work/Design review.pdf"
truncate -s 400M "$work/mockups-v2.zip"
# (loopback packets are up to 64 KiB: the bucket must hold a few)
tc qdisc add dev lo root tbf rate 16mbit burst 512kb latency 400ms
# A picture for the image viewer: the main window from an earlier run.
cp "$root/docs/mainform.png" "$work/Screenshot 2026-12-30 101522.png"

me=$work/me
mkdir -p "$me/home" "$me/config" "$me/data"
# Maria receives nothing: her download folder is only shown (in Settings).
settings "$me/velmora.ini" Maria 50001 /home/maria/Downloads
HOME=$me/home XDG_CONFIG_HOME=$me/config XDG_DATA_HOME=$me/data \
  VELMORA_SCREENSHOT_DIR="$work/shots" VELMORA_SCREENSHOT_DELAY=12 VELMORA_SCREENSHOT_DIALOGS=1 \
  VELMORA_SCREENSHOT_SEND="Tom:$work/Design review.pdf:$work/mockups-v2.zip" \
  VELMORA_SCREENSHOT_IMAGE="$work/Screenshot 2026-12-30 101522.png" \
  "$build/ui/velmora-probe" --config="$me/velmora.ini" 2>"$work/velmora.err" &
velmora=$!
pids+=($velmora)

# The program writes its new id into its settings file at start.
for _ in $(seq 100); do grep -q '^Id=' "$me/velmora.ini" 2>/dev/null && break; sleep 0.1; done
id=$(sed -n 's/^Id=\(.*\)\r$/\1/p' "$me/velmora.ini")
sleep 2
say Lena "status 1"
say Tom "send $id Hi Maria! Are we still on for the design review at 3?"
sleep 1.5

# Answer in the chat window as a person would: type and press Enter.
# (Through a file: a command substitution would run the EXIT trap here.)
for _ in $(seq 50); do
  timeout 5 xdotool search --limit 1 --name 'Tom - Chat$' >"$work/win" 2>/dev/null && break
  sleep 0.1
done
win=$(head -n 1 "$work/win")
if [[ -n "$win" ]]; then
  # --sync waits for the focus to arrive, which may never happen: bounded.
  timeout 5 xdotool windowfocus --sync "$win" 2>/dev/null || true
  sleep 0.3
  timeout 10 xdotool type --delay 20 "Yes, I'll bring the new mock-ups." || true
  timeout 5 xdotool key Return || true
fi
sleep 1
say Tom "send $id Great, see you in room 2."

wait "$velmora" || true
shopt -s nullglob
shots=("$work"/shots/*.png)
((${#shots[@]})) || { echo "screenshots: no pictures were taken" >&2; cat "$work/velmora.err" >&2; exit 1; }
cp "${shots[@]}" "$out/"
printf 'screenshots: %s\n' "${shots[@]##*/}"
