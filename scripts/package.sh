#!/usr/bin/env bash
# Builds the Debian package of Velmora and checks it:
#   - a distribution build in build-pkg/ (VL_DISTRIBUTION_BUILD: no update
#     check of its own), with Debian's hardening flags, packed by CPack;
#   - the package holds the three programs, the menu entry, the icon (SVG
#     and PNGs at the hicolor sizes, each the size its folder says), the
#     AppStream metadata, the manual pages and the copyright file, and its
#     dependencies came from dpkg-shlibdeps;
#   - lintian reports no error; appstreamcli validates the metadata;
#   - the packaged programs run (--version, --help).
# Prints "package: OK <file>" last, or what failed and exits non-zero.
#
# usage: scripts/package.sh [build folder]   (default: build-pkg)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
dir=${1:-build-pkg}
jobs=${VL_JOBS:-$(nproc)}
bash scripts/setup.sh

fail() {
  echo "package: $*" >&2
  exit 1
}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_DISTRIBUTION_BUILD=ON \
  -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
rm -f "$dir"/velmora_*.deb
cmake --build "$dir" -j "$jobs" --target package
deb=$(ls "$dir"/velmora_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || fail "no package was made in $dir"

echo "---- dpkg-deb --contents $deb"
contents=$(dpkg-deb --contents "$deb")
printf '%s\n' "$contents"
for f in usr/bin/velmora usr/bin/velmora-cli usr/libexec/velmora/vlupdater usr/share/applications/velmora.desktop \
  usr/share/icons/hicolor/scalable/apps/velmora.svg usr/share/metainfo/example.velmora.Velmora.metainfo.xml \
  usr/share/man/man1/velmora.1.gz usr/share/man/man1/velmora-cli.1.gz usr/share/doc/velmora/copyright; do
  grep -q " \./$f\$" <<<"$contents" || fail "$f is missing from the package"
done
for size in 16 24 32 48 64 128 256; do
  f=usr/share/icons/hicolor/${size}x$size/apps/velmora.png
  grep -q " \./$f\$" <<<"$contents" || fail "$f is missing from the package"
done
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
# Found by dpkg-shlibdeps in the binaries, not written by hand.
for lib in libc6 libqt6widgets6 libcurl4; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# The Wayland plugin drags in Qt's compositor and QML: suggested only.
recommends=$(dpkg-deb --field "$deb" Recommends)
echo "Recommends: $recommends"
[[ $recommends == curl ]] || fail "Recommends should be curl alone: $recommends"
grep -q " \./usr/bin/vlupdater\$" <<<"$contents" && fail "vlupdater is on the PATH (usr/bin)"

echo "---- lintian"
lintian --fail-on error --display-level '>=warning' "$deb" || fail "lintian reports errors"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
# Each PNG is the size its folder names: a rendering put in the wrong folder
# shows blurred. The width and height are the 4-byte big-endian numbers at
# bytes 16 and 20 of a PNG (its IHDR chunk).
for size in 16 24 32 48 64 128 256; do
  png=$work/usr/share/icons/hicolor/${size}x$size/apps/velmora.png
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [[ $w == "$size" && $h == "$size" ]] || fail "${png#"$work"/} is ${w}x$h, not ${size}x$size"
done
echo "---- appstreamcli validate"
appstreamcli validate --no-net "$work"/usr/share/metainfo/*.metainfo.xml || fail "the AppStream metadata is not valid"

echo "---- the packaged programs"
version=$(dpkg-deb --field "$deb" Version)
[[ $("$work/usr/bin/velmora-cli" --version) == "velmora-cli $version" ]] || fail "velmora-cli --version"
[[ $("$work/usr/bin/velmora" --version) == "velmora $version" ]] || fail "velmora --version"
"$work/usr/bin/velmora" --help | grep -q -- '--config=PATH' || fail "velmora --help"
for page in velmora velmora-cli vlupdater; do
  # Warnings of the formatter (bad requests, lines that do not fit) fail.
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z $out ]] || fail "manual page $page: $out"
done

echo "package: OK ${deb#"$root"/}"
