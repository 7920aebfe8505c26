#!/usr/bin/env bash
# Velmora for Windows x86-64: cross-built with MinGW-w64, tested under Wine.
#
#   scripts/windows.sh [--with-qt] [--deps-only] [--no-tests] [--package] [--screenshot]
#
# 1. Installs what is missing (MinGW-w64 with posix threads, Wine) through
#    scripts/setup.sh.
# 2. Builds the third-party libraries from Debian's source packages (zlib,
#    OpenSSL 3.0, libzip, libcurl with Schannel; all static) into a cache
#    keyed by their versions: ${XDG_CACHE_HOME:-~/.cache}/velmora-win/.
#    Qt for Windows (qtbase 6.4.2 from Debian's qt6-base source, host tools
#    from qt6-base-dev-tools) takes much longer and is built only with
#    --with-qt; once cached, the desktop program is built whenever it is there.
# 3. Configures the project into build-win/ with the "windows" preset of
#    CMakePresets.json (cmake/mingw-w64.cmake; the library folders of step 2
#    are added here), builds every target of it (cli/velmora-cli.exe,
#    updater/vlupdater.exe, tools/vlsign.exe, ui/velmora.exe with Qt, the
#    tests) and runs the non-widget tests under Wine through the preset's
#    ctest (tests/support/vlwine: every test in a network namespace of its
#    own, with a fresh prefix, a throw-away HOME and its wineserver started
#    inside that namespace).
#
# --deps-only   only step 2 (with --with-qt: Qt too)
# --no-tests    steps 1-3 without running the tests
# --package     after building: velmora-win-x64-VERSION.zip (+ .sha256) in
#               build-win/, laid out as the update staging expects, with the
#               licence texts in licenses/, and its installer
#               velmora-win-x64-VERSION-setup.exe (NSIS, dist/windows/velmora.nsi);
#               needs Qt. With Qt both are also built before every test run.
# --screenshot  after building: velmora-probe.exe (velmora.exe with its
#               screenshot hook) under Wine in Xvfb beside a Linux
#               velmora-cli, inside a namespace; its main and chat windows are
#               saved as docs/windows-mainform.png and docs/windows-chatform.png
#
# Environment: VL_JOBS (default: nproc), VL_WIN_CACHE (default: the cache
# folder above), VL_LINUX_CLI (the Linux velmora-cli for the Windows-with-Linux
# test; default build/cli/velmora-cli),
# VL_WIN_CMAKE_ARGS (more configure arguments, e.g. -DVL_UPDATE_PUBLIC_KEY=...).
# Signing (scripts/winsign.sh): VL_SIGN_PFX (a PKCS#12 code signing
# certificate) and VL_SIGN_PASS_FILE (its password), VL_SIGN_TIMESTAMP (a
# time-stamp server) sign every .exe and .dll of the package and the
# installer; VL_SIGN_TEST=1 signs with a throw-away certificate made for the
# run instead and checks the signatures (what the windows stage does).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${VL_JOBS:-$(nproc 2>/dev/null || echo 2)}
CACHE=${VL_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-win}
# The "windows" preset's folder.
BUILD=$ROOT/build-win
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
TRIPLE=x86_64-w64-mingw32

log() { echo "windows: $*"; }
die() {
  echo "windows: $*" >&2
  exit 1
}

# Inside the namespace of --screenshot: Xvfb, a Linux velmora-cli "Tom" and
# velmora.exe "Maria" under Wine; Tom writes to Maria, whose chat window opens
# (PopupOnMessage=1); the program saves its windows and quits.
screenshot_inside() { # OUT_DIR LINUX_CLI VELMORA_EXE
  local out=$1 cli=$2 exe=$3
  # Not local: the EXIT trap runs after this function has returned.
  shot_pids=()
  shot_work=$(mktemp -d)
  trap 'for p in "${shot_pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$shot_work"' EXIT
  local work=$shot_work
  settings() { # FILE NAME TCP
    printf '[User]\r\nName=%s\r\nStatus=0\r\n[Network]\r\nUdpPort=50000\r\nTcpPort=%s\r\n[Files]\r\nDownloadDir=%s\r\n[General]\r\nPopupOnMessage=1\r\nSaveHistory=0\r\n' \
      "$2" "$3" "$work/downloads-$2" >"$1"
  }
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -auth /dev/null 3>"$work/display" 2>"$work/xvfb.err" &
  shot_pids+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  DISPLAY=:$(cat "$work/display")
  export DISPLAY

  mkdir -p "$work/tom"
  settings "$work/tom/velmora.ini" Tom 50101
  mkfifo "$work/tom/in"
  HOME=$work/tom "$cli" --config="$work/tom/velmora.ini" <"$work/tom/in" >"$work/tom/out" 2>&1 &
  shot_pids+=($!)
  exec 7>"$work/tom/in"

  mkdir -p "$work/maria"
  settings "$work/maria/velmora.ini" Maria 50001
  # A fresh prefix takes a while before the first window: a long delay.
  (cd "$work" && VELMORA_SCREENSHOT_DIR="$work/shots" VELMORA_SCREENSHOT_DELAY=40 \
    "$ROOT/tests/support/vlwine" "$exe" --config="$work/maria/velmora.ini" >"$work/velmora.err" 2>&1) &
  local velmora=$!
  shot_pids+=("$velmora")
  local id="" _
  for _ in $(seq 600); do
    id=$(sed -n 's/^Id=\(.*\)\r$/\1/p' "$work/maria/velmora.ini" 2>/dev/null)
    [[ -n $id ]] && break
    sleep 0.1
  done
  [[ -n $id ]] || { cat "$work/velmora.err" >&2; die "velmora.exe did not start"; }
  # Until Tom lists Maria, then the messages.
  for _ in $(seq 120); do
    echo peers >&7
    sleep 0.5
    grep -q "\"id\":\"$id\"" "$work/tom/out" && break
  done
  echo "send $id Hi Maria, this comes from Linux. Does the Windows copy read it?" >&7
  sleep 2
  echo "send $id Files and status changes work between the two as well." >&7
  # The program quits once it has saved its windows.
  for _ in $(seq 600); do
    [[ -e $work/shots/mainform.png ]] && break
    sleep 0.1
  done
  local waited=0
  while kill -0 "$velmora" 2>/dev/null && ((waited < 30)); do
    sleep 1
    waited=$((waited + 1))
  done
  if kill -0 "$velmora" 2>/dev/null; then
    log "WARNING: velmora.exe had not ended 30 s after quitting; ended by force"
    pkill -P "$velmora" 2>/dev/null || true
  fi
  [[ -e $work/shots/mainform.png ]] || { cat "$work/velmora.err" >&2; die "no picture was taken"; }
  cp "$work/shots/mainform.png" "$out/windows-mainform.png"
  [[ -e $work/shots/chatform.png ]] && cp "$work/shots/chatform.png" "$out/windows-chatform.png"
  ls "$work/shots"
}
if [[ "${1:-}" == --inside-screenshot ]]; then
  shift
  screenshot_inside "$@"
  exit 0
fi

with_qt=0 deps_only=0 run_tests=1 package=0 screenshot=""
for arg in "$@"; do
  case $arg in
    --screenshot) screenshot=$ROOT/docs ;;
    --with-qt) with_qt=1 ;;
    --deps-only) deps_only=1 ;;
    --no-tests) run_tests=0 ;;
    --package) package=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "windows: unknown option $arg (see --help)" >&2
      exit 2
      ;;
  esac
done


# The versions the cache is keyed by. A change of recipe bumps REV, so that
# an old cache is not taken for a new one.
ZLIB_V=1.2.13 OPENSSL_V=3.0 LIBZIP_V=1.7.3 CURL_V=7.88.1 QT_V=6.4.2 REV=1
GCC_V=$($TRIPLE-gcc-posix -dumpfullversion 2>/dev/null || echo none)
LIBS=$CACHE/libs-zlib$ZLIB_V-openssl$OPENSSL_V-libzip$LIBZIP_V-curl$CURL_V-gcc$GCC_V-r$REV
QT=$CACHE/qtbase-$QT_V-gcc$GCC_V-r$REV
SRC=$CACHE/src

# ---- 1. tools ------------------------------------------------------------------

# wine64 has no command of its own on Debian 12: "wine" runs both.
bash "$ROOT/scripts/setup.sh" g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev
GCC_V=$($TRIPLE-gcc-posix -dumpfullversion)
LIBS=$CACHE/libs-zlib$ZLIB_V-openssl$OPENSSL_V-libzip$LIBZIP_V-curl$CURL_V-gcc$GCC_V-r$REV
QT=$CACHE/qtbase-$QT_V-gcc$GCC_V-r$REV

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo -n "$@"
  else
    die "needs root for: $*"
  fi
}

# apt-get source needs deb-src lines: the same archive as the deb lines,
# bookworm only (the security suite's source patches are not always there).
deb_src() {
  local file=/etc/apt/sources.list.d/velmora-deb-src.sources
  [[ -e $file ]] && return 0
  log "adding Debian's source lines ($file)"
  as_root tee "$file" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -q -o DPkg::Lock::Timeout=600
}

# fetch PACKAGE UPSTREAM-PREFIX: unpacks Debian's source (patches applied)
# into $SRC and prints its folder. The upstream version must start with the
# given prefix, so that a newer Debian release does not slip in unnoticed.
fetch() {
  local pkg=$1 want=$2 ver dir
  # Its output goes to the log: this function's own output is the folder.
  deb_src >&2
  ver=$(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2; exit}')
  [[ -n $ver ]] || die "no source package $pkg"
  local up=${ver#*:}
  up=${up%%-*}
  up=${up%%+*}
  up=${up%.dfsg}
  [[ $up == "$want"* ]] || die "$pkg is $ver, expected $want"
  dir=$SRC/$pkg-$ver
  if [[ ! -e $dir/.unpacked ]]; then
    rm -rf "$dir"
    mkdir -p "$dir/get"
    (cd "$dir/get" && apt-get source -q "$pkg=$ver" >&2)
    local top
    top=$(find "$dir/get" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [[ -n $top ]] || die "apt-get source $pkg unpacked nothing"
    mv "$top" "$dir/tree"
    rm -rf "$dir/get"
    echo "$ver" >"$dir/.unpacked"
  fi
  echo "$dir/tree"
}

# timed NAME COMMAND...: runs it, notes the seconds in the cache's log.
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  local s=$((SECONDS - start))
  log "$name built in ${s}s at -j$JOBS"
  echo "$(date -u +%FT%TZ) $name ${s}s -j$JOBS" >>"$CACHE/build-times.log"
}

# ---- 2. third-party libraries ------------------------------------------------

cross_env() {
  export PKG_CONFIG_LIBDIR=$LIBS/lib/pkgconfig
  unset PKG_CONFIG_PATH
}

build_zlib() {
  local src
  src=$(fetch zlib "$ZLIB_V")
  # Debian's tarball has no win32 makefile; the library is 15 files.
  local obj=$LIBS/work/zlib
  rm -rf "$obj" && mkdir -p "$obj" "$LIBS/lib" "$LIBS/include" "$LIBS/lib/pkgconfig"
  local f
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    $TRIPLE-gcc-posix -O2 -D_LARGEFILE64_SOURCE=1 -I"$src" -c "$src/$f.c" -o "$obj/$f.o" &
    while [[ $(jobs -rp | wc -l) -ge $JOBS ]]; do wait -n; done
  done
  wait
  rm -f "$LIBS/lib/libz.a"
  $TRIPLE-ar rcs "$LIBS/lib/libz.a" "$obj"/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$LIBS/include/"
  cat >"$LIBS/lib/pkgconfig/zlib.pc" <<EOF
prefix=$LIBS
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $ZLIB_V
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

build_openssl() {
  local src
  src=$(fetch openssl "$OPENSSL_V")
  local obj=$LIBS/work/openssl
  rm -rf "$obj" && mkdir -p "$obj"
  # Configure puts the prefix before CC, AR, RANLIB and RC itself.
  (cd "$obj" && CC=gcc-posix AR=ar RANLIB=ranlib RC=windres \
    perl "$src/Configure" mingw64 --cross-compile-prefix=$TRIPLE- --prefix="$LIBS" \
    --libdir=lib no-shared no-tests no-legacy no-engine no-module no-docs 2>/dev/null ||
    CC=gcc-posix AR=ar RANLIB=ranlib RC=windres perl "$src/Configure" mingw64 \
      --cross-compile-prefix=$TRIPLE- --prefix="$LIBS" --libdir=lib no-shared no-tests \
      no-legacy no-engine no-module)
  make -C "$obj" -j"$JOBS" build_libs >/dev/null
  make -C "$obj" install_dev >/dev/null
}

build_libzip() {
  local src
  src=$(fetch libzip "$LIBZIP_V")
  local obj=$LIBS/work/libzip
  rm -rf "$obj"
  cross_env
  cmake -S "$src" -B "$obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_FIND_ROOT_PATH="$LIBS" -DCMAKE_PREFIX_PATH="$LIBS" -DCMAKE_INSTALL_PREFIX="$LIBS" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_LIBRARY="$LIBS/lib/libz.a" -DZLIB_INCLUDE_DIR="$LIBS/include" >/dev/null
  cmake --build "$obj" -j"$JOBS" >/dev/null
  cmake --install "$obj" >/dev/null
  static_libzip_pc
}

# The prefix is static only: what libzip.pc calls private is always needed,
# and its header must not declare the functions as DLL imports.
static_libzip_pc() {
  local pc=$LIBS/lib/pkgconfig/libzip.pc
  sed -i -e 's/^Libs: *\(.*\)$/Libs: \1 -ladvapi32 -lbcrypt -lz/' -e '/^Libs.private:/d' \
    -e 's/^Cflags: *\(.*\)$/Cflags: \1 -DZIP_STATIC/' "$pc"
}

build_curl() {
  local src
  src=$(fetch curl "$CURL_V")
  local obj=$LIBS/work/curl
  rm -rf "$obj"
  cross_env
  # No CA bundle or folder baked in: Schannel uses Windows' certificate store,
  # and a baked-in C:\etc\ssl\... path is a file any local user could plant.
  cmake -S "$src" -B "$obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_FIND_ROOT_PATH="$LIBS" -DCMAKE_PREFIX_PATH="$LIBS" -DCMAKE_INSTALL_PREFIX="$LIBS" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_WIN32_IDN=OFF -DENABLE_MANUAL=OFF -DCURL_ZLIB=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DZLIB_LIBRARY="$LIBS/lib/libz.a" -DZLIB_INCLUDE_DIR="$LIBS/include" >/dev/null
  cmake --build "$obj" -j"$JOBS" >/dev/null
  cmake --install "$obj" >/dev/null
  # The CA choice is part of what the library does: refuse a build that
  # still names a file or folder.
  if grep -Eq '#define CURL_CA_(BUNDLE|PATH)' "$obj/lib/curl_config.h"; then
    die "curl was configured with a CA path: $(grep -E '#define CURL_CA_' "$obj/lib/curl_config.h")"
  fi
}

# nlohmann-json is header-only, but Debian's CMake package derives its include
# folder from its own place (/usr/include): that would put every Linux header
# on a MinGW compile. A folder with only its headers and package files does not.
build_json() {
  local d=$LIBS/json
  rm -rf "$d" && mkdir -p "$d/include" "$d/share/cmake"
  ln -s /usr/include/nlohmann "$d/include/nlohmann"
  cp -r /usr/share/cmake/nlohmann_json "$d/share/cmake/"
}

deps() {
  # One build at a time per cache (another run waits, then finds it done).
  exec 8>"$CACHE/libs.lock"
  flock 8
  if [[ ! -e $LIBS/.done ]]; then
    build_deps
  else
    log "third-party libraries: cached in $LIBS"
  fi
  # Let go at once: the project's build must not hold (or pass on) the lock.
  exec 8>&-
}

build_deps() {
  mkdir -p "$LIBS"
  log "building the third-party libraries into $LIBS (-j$JOBS)"
  local start=$SECONDS
  timed zlib build_zlib
  timed openssl build_openssl
  timed libzip build_libzip
  timed curl build_curl
  build_json
  rm -rf "$LIBS/work"
  log "third-party libraries built in $((SECONDS - start))s at -j$JOBS"
  echo "$(date -u +%FT%TZ) third-party total $((SECONDS - start))s -j$JOBS" >>"$CACHE/build-times.log"
  echo "third-party libraries: $((SECONDS - start))s at -j$JOBS" >"$LIBS/.done"
  local p
  for p in zlib openssl libzip curl; do cat "$SRC/$p"-*/.unpacked; done >>"$LIBS/.done"
}

# ---- Qt for Windows ------------------------------------------------------------

build_qt() {
  exec 9>"$CACHE/qt.lock"
  flock 9
  if [[ ! -e $QT/.done ]]; then
    build_qt_locked
  else
    log "Qt for Windows: cached in $QT"
  fi
  [[ -e $QT/.svg-done ]] || build_qt_svg
  exec 9>&-
}

# Qt SVG (Debian's qt6-svg source) for the program's icon, which is an SVG:
# without the image and icon plugins, the window and the tray take the PNG
# renderings of it (scripts/icons.sh) instead.
build_qt_svg() {
  local src obj=$CACHE/work-qtsvg start=$SECONDS
  if ! src=$(fetch qt6-svg "$QT_V"); then
    log "Qt SVG: Debian's qt6-svg source could not be fetched; velmora.exe shows the icon's PNGs"
    return 0
  fi
  rm -rf "$obj"
  VL_MINGW_SHARED_RUNTIME=ON cmake -S "$src" -B "$obj" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$QT/lib/cmake/Qt6/qt.toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$QT" \
    -DCMAKE_BUILD_TYPE=Release -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF >"$CACHE/qtsvg-configure.log" 2>&1 ||
    die "Qt SVG configure failed; see $CACHE/qtsvg-configure.log"
  VL_MINGW_SHARED_RUNTIME=ON cmake --build "$obj" --parallel "$JOBS" >"$CACHE/qtsvg-build.log" 2>&1 ||
    die "Qt SVG build failed; see $CACHE/qtsvg-build.log"
  cmake --install "$obj" >/dev/null
  rm -rf "$obj"
  echo "$(date -u +%FT%TZ) qtsvg $((SECONDS - start))s -j$JOBS" >>"$CACHE/build-times.log"
  echo "qtsvg $QT_V: $((SECONDS - start))s at -j$JOBS" >"$QT/.svg-done"
  log "Qt SVG for Windows built in $((SECONDS - start))s"
}

build_qt_locked() {
  bash "$ROOT/scripts/setup.sh" qt6-base-dev-tools qt6-base-dev
  local hostv
  hostv=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
  [[ $hostv == "$QT_V"* ]] || die "qt6-base-dev-tools is $hostv; the host tools must be Qt $QT_V"
  local src
  src=$(fetch qt6-base "$QT_V")
  local obj=$CACHE/work-qtbase
  rm -rf "$obj" "$QT" && mkdir -p "$obj"
  # Qt's libraries use MinGW's runtime DLLs (shipped beside them); only our
  # programs link it statically.
  log "building Qt $QT_V for Windows into $QT (-j$JOBS; long)"
  local start=$SECONDS
  (cd "$obj" && VL_MINGW_SHARED_RUNTIME=ON "$src/configure" -prefix "$QT" \
    -xplatform win32-g++ -device-option CROSS_COMPILE=$TRIPLE- -qt-host-path /usr \
    -release -shared -nomake tests -nomake examples -no-opengl -no-feature-sql -no-dbus \
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz -no-pkg-config \
    -no-feature-tabletevent -- \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVL_MINGW_SHARED_RUNTIME=ON \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake) >"$CACHE/qt-configure.log" 2>&1 ||
    die "Qt configure failed; see $CACHE/qt-configure.log"
  local conf=$((SECONDS - start))
  VL_MINGW_SHARED_RUNTIME=ON cmake --build "$obj" --parallel "$JOBS" >"$CACHE/qt-build.log" 2>&1 ||
    die "Qt build failed; see $CACHE/qt-build.log"
  cmake --install "$obj" >/dev/null
  local s=$((SECONDS - start))
  echo "$(date -u +%FT%TZ) qtbase configure ${conf}s, total ${s}s -j$JOBS" >>"$CACHE/build-times.log"
  echo "qtbase $QT_V: configure ${conf}s, total ${s}s at -j$JOBS" >"$QT/.done"
  rm -rf "$obj"
  log "Qt for Windows built in ${s}s"
}

mkdir -p "$CACHE"
# No Wine while building libraries (cmake/mingw-w64.cmake).
export VL_MINGW_NO_WINE=1
deps
if ((with_qt)); then
  build_qt
fi
if ((deps_only)); then
  exit 0
fi
unset VL_MINGW_NO_WINE

# ---- 3. the project --------------------------------------------------------------

# The image formats the image viewer's extension list names beyond those Qt
# Gui reads itself (PNG, BMP): ui/uimageview.cpp ImageExtensions.
QT_IMAGE_PLUGINS=(qjpeg qgif qico)

# qt_runtime DIR: what velmora.exe needs beside it: Qt's DLLs, the Windows
# platform plugin and style, the image format plugins, and MinGW's runtime
# DLLs that Qt's DLLs use.
qt_runtime() {
  local dir=$1 gcclib p
  gcclib=$(dirname "$($TRIPLE-gcc-posix -print-libgcc-file-name)")
  mkdir -p "$dir/platforms" "$dir/styles" "$dir/imageformats"
  cp "$QT/bin/Qt6Core.dll" "$QT/bin/Qt6Gui.dll" "$QT/bin/Qt6Widgets.dll" "$dir/"
  cp "$QT/plugins/platforms/qwindows.dll" "$dir/platforms/"
  cp "$QT/plugins/styles/qwindowsvistastyle.dll" "$dir/styles/"
  for p in "${QT_IMAGE_PLUGINS[@]}"; do
    [[ -e $QT/plugins/imageformats/$p.dll ]] || die "Qt for Windows has no imageformats/$p.dll"
    cp "$QT/plugins/imageformats/$p.dll" "$dir/imageformats/"
  done
  cp "$gcclib/libgcc_s_seh-1.dll" "$gcclib/libstdc++-6.dll" "/usr/$TRIPLE/lib/libwinpthread-1.dll" "$dir/"
  # The SVG icon at every scale, where Qt SVG is built (PNGs otherwise).
  if [[ -e $QT/bin/Qt6Svg.dll ]]; then
    mkdir -p "$dir/iconengines"
    cp "$QT/bin/Qt6Svg.dll" "$dir/"
    cp "$QT/plugins/imageformats/qsvg.dll" "$dir/imageformats/"
    cp "$QT/plugins/iconengines/qsvgicon.dll" "$dir/iconengines/"
  fi
}

configure_build() {
  cross_env
  # The Linux velmora-cli for the test of a Windows copy beside a Linux copy.
  local linux_cli=${VL_LINUX_CLI:-$ROOT/build/cli/velmora-cli}
  # The toolchain and the build's options are the preset's; only what this
  # machine's cache holds is added.
  local cfg=(--preset windows)
  local roots="$LIBS;$LIBS/json"
  if ((have_qt)); then
    roots="$roots;$QT"
    cfg+=(-DVL_BUILD_UI=ON -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
  else
    cfg+=(-DVL_BUILD_UI=OFF)
  fi
  cfg+=(-DCMAKE_FIND_ROOT_PATH="$roots" -DCMAKE_PREFIX_PATH="$roots")
  if [[ -x $linux_cli ]]; then
    cfg+=(-DVL_LINUX_CLI="$linux_cli")
  else
    log "no Linux velmora-cli at $linux_cli: the Windows-with-Linux test is left out (build build/ first)"
    cfg+=(-DVL_LINUX_CLI=)
  fi
  # Extra configure arguments, e.g. the release's -DVL_UPDATE_PUBLIC_KEY=...
  local extra=()
  read -ra extra <<<"${VL_WIN_CMAKE_ARGS:-}"
  cfg+=("${extra[@]}")
  log "configuring $BUILD"
  mkdir -p "$BUILD"
  if ! (cd "$ROOT" && cmake "${cfg[@]}") >"$BUILD/vl-configure.log" 2>&1; then
    cat "$BUILD/vl-configure.log" >&2
    die "configure failed"
  fi
  local start=$SECONDS
  # The preset keeps going past a failed target (-k 0): a test that does not
  # compile for Windows fails in ctest as missing, and every other test still runs.
  build_rc=0
  (cd "$ROOT" && cmake --build --preset windows -j "$JOBS") || build_rc=$?
  if ((build_rc)); then
    log "project build FAILED after $((SECONDS - start))s (the errors are above)"
  else
    log "project built in $((SECONDS - start))s at -j$JOBS"
  fi
  local exe
  for exe in cli/velmora-cli.exe updater/vlupdater.exe tools/vlsign.exe; do
    [[ -e $BUILD/$exe ]] || die "$exe was not built"
  done
  if ((have_qt)); then
    [[ -e $BUILD/ui/velmora.exe ]] || die "ui/velmora.exe was not built"
    qt_runtime "$BUILD/ui"
    log "velmora.exe built"
  else
    log "velmora.exe not built: no cached Qt for Windows (scripts/windows.sh --with-qt builds it)"
  fi
}

# Every test under Wine, each in a network namespace with its own wineserver
# (cmake/Velmora.cmake, tests/support/vlwine). Prints "N passed, N failed".
run_windows_tests() {
  local log=$BUILD/vl-ctest.log rc=0
  set +e
  (cd "$ROOT" && ctest --preset windows -j "$JOBS") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local line total=0 failed=0 skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -n $line ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  fi
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$log" || true)
  echo "windows tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
  return "$rc"
}

# licences DIR: the licence texts of everything the package holds, in
# DIR/licenses, with a README.txt that says which file covers what and
# where the sources are (the LGPL's offer for Qt). Upstream's own licence
# file of each library and the Debian source package's copyright file,
# which lists every part of it (Qt's bundled libjpeg, libpng, FreeType,
# HarfBuzz, PCRE2 and the rest).
licences() {
  local dir=$1/licenses
  mkdir -p "$dir"
  src_of() { # PACKAGE: the unpacked Debian source tree of the cache
    local t
    t=$(find "$SRC" -mindepth 1 -maxdepth 1 -name "$1-*" -type d | sort | tail -n 1)
    [[ -n $t && -d $t/tree ]] || die "no Debian source of $1 in $SRC for its licence texts"
    echo "$t/tree"
  }
  version_of() { sed -n 1p "$(dirname "$(src_of "$1")")/.unpacked"; }
  local qt zlib ossl zip curl
  qt=$(src_of qt6-base) zlib=$(src_of zlib) ossl=$(src_of openssl) zip=$(src_of libzip)
  curl=$(src_of curl)
  cp "$ROOT/dist/copyright" "$dir/Velmora.txt"
  cp "$qt/LICENSES/LGPL-3.0-only.txt" "$dir/Qt-LGPL-3.0.txt"
  cp "$qt/LICENSES/GPL-3.0-only.txt" "$dir/Qt-GPL-3.0.txt"
  cp "$qt/debian/copyright" "$dir/Qt-debian-copyright.txt"
  cp "$ossl/LICENSE.txt" "$dir/OpenSSL-Apache-2.0.txt"
  cp "$ossl/debian/copyright" "$dir/OpenSSL-debian-copyright.txt"
  cp "$curl/COPYING" "$dir/curl.txt"
  cp "$curl/debian/copyright" "$dir/curl-debian-copyright.txt"
  cp "$zip/LICENSE" "$dir/libzip.txt"
  cp "$zip/debian/copyright" "$dir/libzip-debian-copyright.txt"
  cp "$zlib/LICENSE" "$dir/zlib.txt"
  cp "$zlib/debian/copyright" "$dir/zlib-debian-copyright.txt"
  # MinGW-w64: GCC's runtime (libgcc, libstdc++: GPL 3 with the GCC Runtime
  # Library Exception), winpthreads and the C runtime start-up code.
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/MinGW-gcc-runtime.txt"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/MinGW-w64-runtime.txt"
  local svg=""
  if [[ -e $1/Qt6Svg.dll ]]; then
    cp "$(src_of qt6-svg)/debian/copyright" "$dir/QtSvg-debian-copyright.txt"
    svg="
  Qt6Svg.dll, imageformats/qsvg.dll, iconengines/qsvgicon.dll: Qt SVG
    $QT_V, the same licences (QtSvg-debian-copyright.txt); source: Debian's
    qt6-svg $(version_of qt6-svg)."
  fi
  local qtver zver over lver cver
  qtver=$(version_of qt6-base) zver=$(version_of zlib) over=$(version_of openssl)
  lver=$(version_of libzip) cver=$(version_of curl)
  # CR LF: Notepad shows it either way, older versions only this way.
  sed 's/$/\r/' >"$dir/README.txt" <<EOF
Velmora for Windows: what this folder holds and under which licences

Velmora itself: Velmora.txt.

Velmora uses these libraries, each under its own licence:

  Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, platforms/, styles/,
  imageformats/: Qt $QT_V, under the GNU Lesser General Public License
    version 3 (Qt-LGPL-3.0.txt, which adds to the GNU GPL version 3 in
    Qt-GPL-3.0.txt). Qt's bundled parts (libjpeg-turbo, libpng, zlib,
    FreeType, HarfBuzz, PCRE2, double-conversion, md4c and others) and
    their licences are listed in Qt-debian-copyright.txt.
    This software is based in part on the work of the Independent JPEG Group.
    Qt is linked dynamically: you may replace these DLLs with your own build
    of the same Qt version. Source: Debian's qt6-base $qtver source package
    (apt-get source qt6-base=$qtver, or https://sources.debian.org/src/qt6-base/),
    configured as scripts/windows.sh of Velmora's sources says. For three
    years from this release the Velmora developers send this source, and
    the scripts that build it, to anyone who asks at
    maintainers@velmora.example, for no more than the cost of sending it.$svg
  OpenSSL $over (in velmora.exe and velmora-cli.exe): Apache License 2.0
    (OpenSSL-Apache-2.0.txt, OpenSSL-debian-copyright.txt).
  libcurl $cver: the curl licence (curl.txt, curl-debian-copyright.txt).
  libzip $lver: BSD 3-clause (libzip.txt, libzip-debian-copyright.txt).
  zlib $zver: the zlib licence (zlib.txt, zlib-debian-copyright.txt).
  libgcc_s_seh-1.dll, libstdc++-6.dll, libwinpthread-1.dll and the MinGW-w64
    runtime linked into the programs: GCC's runtime under the GNU GPL
    version 3 with the GCC Runtime Library Exception
    (MinGW-gcc-runtime.txt); winpthreads and the MinGW-w64 runtime under
    their own permissive licences (MinGW-w64-runtime.txt).
EOF
}

# sign_files FILE...: Authenticode signatures (scripts/winsign.sh) when a
# certificate is given (VL_SIGN_PFX), or a throw-away test certificate with
# VL_SIGN_TEST=1 (the windows stage of scripts/test.sh); nothing otherwise.
sign_files() {
  [[ -n ${VL_SIGN_PFX:-} ]] || return 0
  bash "$ROOT/scripts/winsign.sh" sign "$@"
}

signing_setup() {
  if [[ -z ${VL_SIGN_PFX:-} && ${VL_SIGN_TEST:-} == 1 ]]; then
    bash "$ROOT/scripts/setup.sh" osslsigncode
    local dir=$BUILD/package/test-cert
    bash "$ROOT/scripts/winsign.sh" testcert "$dir"
    export VL_SIGN_PFX=$dir/test.pfx VL_SIGN_PASS_FILE=$dir/test.pass VL_SIGN_CA=$dir/test.pem
    log "signing with a throw-away test certificate ($dir/test.pem)"
  elif [[ -n ${VL_SIGN_PFX:-} ]]; then
    bash "$ROOT/scripts/setup.sh" osslsigncode
    log "signing with $VL_SIGN_PFX"
  fi
}

# installer_files STAGE OUT.nsh: the installer's "File" lines and the
# uninstaller's "Delete" lines for every file of the package folder.
installer_files() {
  local stage=$1 out=$2
  (cd "$stage" && python3 - "$stage" >"$out" <<'PY'
import os, sys
stage = sys.argv[1]
dirs, files = [], []
for d, sub, names in sorted(os.walk(".")):
    sub.sort()
    rel = os.path.relpath(d, ".")
    if rel != ".":
        dirs.append(rel)
    for n in sorted(names):
        files.append(os.path.normpath(os.path.join(rel, n)))
win = lambda p: p.replace("/", "\\")
print("!ifndef UNINSTALL")
last = None
for f in files:
    d = os.path.dirname(f)
    if d != last:
        print('  SetOutPath "$INSTDIR%s"' % ("\\" + win(d) if d else ""))
        last = d
    print('  File "%s"' % os.path.join(stage, f))
print('  SetOutPath "$INSTDIR"')
print("!else")
for f in files:
    print('  Delete "$INSTDIR\\%s"' % win(f))
    print('  Delete "$INSTDIR\\%s.old"' % win(f))
for d in sorted(dirs, key=lambda p: -p.count("/")):
    print('  RMDir "$INSTDIR\\%s"' % win(d))
print("!endif")
PY
  )
}

# velmora-win-x64-VERSION.zip: the program folder as the update staging takes
# it (velmora.exe at the top, vlupdater.exe and Qt's files beside it), and its
# SHA-256 in a .sha256 file beside it; velmora-win-x64-VERSION-setup.exe, the
# installer of the same files (dist/windows/velmora.nsi). Signed when a
# certificate is given.
make_package() {
  ((have_qt)) || die "--package needs Qt for Windows (scripts/windows.sh --with-qt)"
  local version
  version=$(cat "$BUILD/vl-version.txt" 2>/dev/null || true)
  [[ -n $version ]] || die "no version in $BUILD/vl-version.txt (written when the build is configured)"
  local name=velmora-win-x64-$version stage=$BUILD/package/stage start=$SECONDS
  rm -rf "$BUILD/package" && mkdir -p "$stage"
  signing_setup
  cp "$BUILD/ui/velmora.exe" "$BUILD/updater/vlupdater.exe" "$BUILD/cli/velmora-cli.exe" "$stage/"
  qt_runtime "$stage"
  licences "$stage"
  find "$stage" \( -name '*.exe' -o -name '*.dll' \) -exec $TRIPLE-strip --strip-unneeded {} +
  local bins=()
  mapfile -t bins < <(find "$stage" \( -name '*.exe' -o -name '*.dll' \) | sort)
  sign_files "${bins[@]}"
  local zip=$BUILD/$name.zip
  rm -f "$zip"
  # Python's zipfile: no zip program is needed, entries are plain relative names.
  (cd "$stage" && python3 -c '
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for d, dirs, files in sorted(os.walk(".")):
        dirs.sort()
        for f in sorted(files):
            p = os.path.relpath(os.path.join(d, f), ".")
            z.write(p, p.replace(os.sep, "/"))
' "$zip")
  (cd "$BUILD" && sha256sum "$name.zip" >"$name.zip.sha256")
  log "package: $zip ($(stat -c %s "$zip") bytes), sha256 $(cut -d' ' -f1 "$zip.sha256")"

  bash "$ROOT/scripts/setup.sh" nsis
  local setup=$BUILD/$name-setup.exe
  installer_files "$stage" "$BUILD/package/files.nsh"
  local nsis=(-V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup"
    -DFILES="$BUILD/package/files.nsh" -DICON="$ROOT/ui/resources/velmora.ico")
  [[ -n ${VL_SIGN_PFX:-} ]] && nsis+=(-DSIGN="bash \"$ROOT/scripts/winsign.sh\" sign \"%1\"")
  rm -f "$setup"
  makensis "${nsis[@]}" "$ROOT/dist/windows/velmora.nsi" >"$BUILD/package/makensis.log" 2>&1 || {
    cat "$BUILD/package/makensis.log" >&2
    die "makensis failed"
  }
  [[ -e $setup ]] || die "makensis wrote no $setup"
  log "installer: $setup ($(stat -c %s "$setup") bytes); package and installer in $((SECONDS - start))s"
  if [[ -n ${VL_SIGN_CA:-} ]]; then
    bash "$ROOT/scripts/winsign.sh" verify "$VL_SIGN_CA" "${bins[@]}" "$setup"
    log "signatures of ${#bins[@]} files and the installer verified against $VL_SIGN_CA"
  fi
}

have_qt=0
[[ -e $QT/.done ]] && have_qt=1
build_rc=0
configure_build
rc=$build_rc
# With Qt, the zip and the installer are built before the tests: the
# installer's, the manifests' and the signatures' tests take them from
# build-win/package (and are skipped without them).
rm -rf "$BUILD/package"
if ((package || (run_tests && have_qt))); then
  make_package
fi
if ((run_tests)); then
  run_windows_tests || rc=1
fi
if [[ -n $screenshot ]]; then
  ((have_qt)) || die "--screenshot needs Qt for Windows (scripts/windows.sh --with-qt)"
  linux_cli=${VL_LINUX_CLI:-$ROOT/build/cli/velmora-cli}
  [[ -x $linux_cli ]] || die "--screenshot needs the Linux velmora-cli ($linux_cli)"
  bash "$ROOT/scripts/setup.sh" xvfb xauth
  mkdir -p "$screenshot"
  # Both copies broadcast: only inside a namespace of our own.
  "$ROOT/tests/support/vlns" run -- bash "${BASH_SOURCE[0]}" --inside-screenshot "$screenshot" \
    "$linux_cli" "$BUILD/ui/velmora-probe.exe"
fi
exit "$rc"
