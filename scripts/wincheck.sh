#!/usr/bin/env bash
# Compiles the Windows side of everything below the user interface with the
# MinGW-w64 cross compiler, so that the _WIN32 paths do not rot on a Linux
# machine:
#   - every source of platform/ storage/ core/ relay/ update/ updater/
#     firewall/ contact/ cli/ tools/ (POSIX-only *_posix.cpp left out) is
#     compiled for Windows x86-64 with the definitions the CMake files give;
#   - the layers that need no third-party library (platform, storage,
#     firewall, contact, the socket layer) are linked into a throw-away DLL,
#     which proves every Win32 function they call is in the libraries the
#     CMake files link;
#   - vlupdater, which links nothing of ours, is linked fully into
#     build-win/vlupdater.exe.
# Installs the compiler when it is missing. Prints "wincheck: N files OK", or
# the errors and exits non-zero.
#
# usage: scripts/wincheck.sh [build folder]   (default: build-win)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-win}
WORK=$BUILD/wincheck
CXX=x86_64-w64-mingw32-g++-posix # the posix thread model: std::thread, std::mutex
PACKAGE=g++-mingw-w64-x86-64-posix
JOBS=$(nproc 2>/dev/null || echo 2)

# ---- the cross compiler ------------------------------------------------------

if ! command -v "$CXX" >/dev/null; then
  echo "wincheck: installing $PACKAGE"
  bash "$ROOT/scripts/setup.sh" "$PACKAGE"
fi

# ---- third-party headers -----------------------------------------------------

# MinGW has no nlohmann json, curl, OpenSSL or libzip headers, and the Windows
# builds of those libraries are not packaged here. Their Linux headers declare
# the same interface, which is all a syntax check needs (nothing is linked
# against them). Only those headers are offered, through folders of links
# searched after MinGW's own (-idirafter): handing over all of /usr/include
# would let a Linux system header (<sys/socket.h>, <poll.h>) slip into a
# Windows path unnoticed, and must never shadow a MinGW header.
rm -rf "$WORK"
mkdir -p "$WORK/include" "$WORK/include-arch" "$WORK/log" "$WORK/obj"
multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || true)
for name in nlohmann curl openssl zip.h zipconf.h; do
  found=0
  # OpenSSL keeps its configuration headers in the multiarch folder, the rest
  # in /usr/include; a name may be in either or both.
  if [[ -e /usr/include/$name ]]; then
    ln -s "/usr/include/$name" "$WORK/include/$name"
    found=1
  fi
  if [[ -n $multiarch && -e /usr/include/$multiarch/$name ]]; then
    ln -s "/usr/include/$multiarch/$name" "$WORK/include-arch/$name"
    found=1
  fi
  if [[ $found -eq 0 ]]; then
    echo "wincheck: the header $name is missing; run scripts/setup.sh first" >&2
    exit 1
  fi
done

# ---- what CMake gives these targets ----------------------------------------

# The top-level warnings, C++20, includes rooted at the repository, and the
# Windows headers' diet (ARCHITECTURE.md: WIN32_LEAN_AND_MEAN, NOMINMAX).
FLAGS=(-std=c++20 -Wall -Wextra -Wpedantic -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX
       -I"$ROOT" -idirafter "$WORK/include" -idirafter "$WORK/include-arch")
# update/: the build's key (empty by default: no manifest accepted) and server.
update_server=$(sed -n 's/^set(VL_UPDATE_SERVER "\([^"]*\)".*/\1/p' "$ROOT/update/CMakeLists.txt")
if [[ -z $update_server ]]; then
  echo "wincheck: cannot read VL_UPDATE_SERVER from update/CMakeLists.txt" >&2
  exit 1
fi
UPDATE_DEFS=("-DVL_UPDATE_PUBLIC_KEY=\"\"" "-DVL_UPDATE_SERVER=\"$update_server\"")
# The Windows libraries: platform's list, Winsock for the socket layer, and
# what CMake links into every MinGW program by default.
platform_libs=$(sed -n 's/^ *set(VL_PLATFORM_LIBS \([^)$]*\))/\1/p' "$ROOT/platform/CMakeLists.txt" | head -n 1)
LIBS=()
for l in $platform_libs ws2_32 kernel32 user32 gdi32 winspool shell32 ole32 oleaut32 uuid comdlg32 advapi32; do
  LIBS+=("-l$l")
done

# ---- the sources ---------------------------------------------------------------

FOLDERS=(platform storage core relay update updater firewall contact cli tools)
SOURCES=()
for d in "${FOLDERS[@]}"; do
  for f in "$ROOT/$d"/*.cpp; do
    [[ -e $f ]] || continue
    case $f in *_posix.cpp) continue ;; esac
    SOURCES+=("${f#"$ROOT"/}")
  done
done

# Compiled to objects for the link check; the rest only checked.
linked() {
  case $1 in platform/* | storage/* | firewall/* | contact/* | core/vlsock.cpp) return 0 ;; esac
  return 1
}

check() {
  local src=$1 log=$WORK/log/${1//\//_}.log
  local defs=()
  [[ $src == update/* ]] && defs=("${UPDATE_DEFS[@]}")
  if linked "$src"; then
    "$CXX" "${FLAGS[@]}" "${defs[@]}" -c "$ROOT/$src" -o "$WORK/obj/${src//\//_}.o" >"$log" 2>&1 ||
      echo failed >>"$log.status"
  else
    "$CXX" "${FLAGS[@]}" "${defs[@]}" -fsyntax-only "$ROOT/$src" >"$log" 2>&1 ||
      echo failed >>"$log.status"
  fi
}

for src in "${SOURCES[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $JOBS ]]; do wait -n || true; done
  check "$src" &
done
# The updater's own executable meanwhile: linked statically, because the
# program starts it from a copy in the temporary folder, where MinGW's runtime
# DLLs (libstdc++, libgcc, winpthread) are not found. -municode: wmain.
(
  "$CXX" -std=c++20 -O2 -Wall -Wextra -Wpedantic -D_WIN32_WINNT=0x0A00 -municode -static \
    "$ROOT/updater/vlupdater.cpp" -o "$BUILD/vlupdater.exe" >"$WORK/log/vlupdater.exe.log" 2>&1 ||
    echo failed >>"$WORK/log/vlupdater.exe.log.status"
) &
wait

# ---- results ---------------------------------------------------------------------

failed=0
ok=0
for src in "${SOURCES[@]}"; do
  log=$WORK/log/${src//\//_}.log
  if [[ -e $log.status ]]; then
    failed=$((failed + 1))
    echo "---- $src" >&2
    cat "$log" >&2
  else
    ok=$((ok + 1))
    # Warnings do not fail the check, but they are shown.
    if [[ -s $log ]]; then
      echo "---- $src (warnings)"
      cat "$log"
    fi
  fi
done

link_errors=0
if [[ $failed -eq 0 ]]; then
  # A DLL must resolve every symbol, so this finds a Win32 function whose
  # library is not linked.
  if ! "$CXX" -shared -o "$WORK/obj/oslayer.dll" "$WORK"/obj/*.o "${LIBS[@]}" \
    >"$WORK/log/oslayer.dll.log" 2>&1; then
    link_errors=1
    echo "---- link check of platform, storage, firewall, contact, core/vlsock.cpp" >&2
    cat "$WORK/log/oslayer.dll.log" >&2
  fi
fi

if [[ -e $WORK/log/vlupdater.exe.log.status ]]; then
  link_errors=1
  echo "---- vlupdater.exe" >&2
  cat "$WORK/log/vlupdater.exe.log" >&2
elif x86_64-w64-mingw32-objdump -p "$BUILD/vlupdater.exe" | grep -qi 'DLL Name: lib'; then
  link_errors=1
  echo "---- vlupdater.exe needs DLLs that Windows does not have:" >&2
  x86_64-w64-mingw32-objdump -p "$BUILD/vlupdater.exe" | grep 'DLL Name' >&2
fi

if [[ $failed -ne 0 ]]; then
  echo "wincheck: $failed of ${#SOURCES[@]} files failed to compile" >&2
  exit 1
fi
if [[ $link_errors -ne 0 ]]; then
  echo "wincheck: ${#SOURCES[@]} files compile, linking failed" >&2
  exit 1
fi
echo "wincheck: $ok files OK"
