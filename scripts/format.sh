#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format and the .clang-format
# at the root.
#
#   scripts/format.sh           rewrites the files that differ
#   scripts/format.sh --check   changes nothing: lists the files that differ
#                               and exits 1 when there is one
#
# The files are the C++ sources git knows of (tracked ones and new ones that
# are not ignored), so build*/ folders stay out; vendored folders
# (third_party/, vendor/, external/ and the like) are left out too. Outside a
# git checkout the tree is walked instead, with the same folders left out.
# CLANG_FORMAT names another clang-format (default: clang-format, Debian's
# clang-format package); VL_JOBS sets the parallelism (default: nproc).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

check=0
case ${1:-} in
  "") ;;
  --check) check=1 ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "format: unknown option $1 (see --help)" >&2
    exit 2
    ;;
esac

tool=${CLANG_FORMAT:-clang-format}
command -v "$tool" >/dev/null || {
  echo "format: $tool is not installed (bash scripts/setup.sh installs it)" >&2
  exit 2
}
jobs=${VL_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Path parts that mark code that is not ours to format.
vendored='(^|/)(build[^/]*|third_party|thirdparty|3rdparty|vendor|external|extern)/'
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- \
      '*.cpp' '*.cc' '*.cxx' '*.h' '*.hpp' '*.hh' '*.cpp.in' '*.h.in'
  else
    find . -mindepth 1 \( -name '.*' -o -name 'build*' -o -name third_party -o -name thirdparty \
      -o -name 3rdparty -o -name vendor -o -name external -o -name extern \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' -o -name '*.h' -o -name '*.hpp' \
      -o -name '*.hh' -o -name '*.cpp.in' -o -name '*.h.in' \) -print0 | sed -z 's|^\./||'
  fi | { grep -zvE "$vendored" || true; } | sort -z
}

if ((check)); then
  # A file differs when clang-format's output is not the file itself. Files
  # deleted from the work tree but still known to git are passed over.
  differ=$(sources | xargs -0 -r -n 16 -P "$jobs" bash -c '
    for f; do
      [[ -f $f ]] || continue
      "$0" --style=file "$f" | cmp -s - "$f" || printf "%s\n" "$f"
    done' "$tool" | sort)
  if [[ -n $differ ]]; then
    printf '%s\n' "$differ"
    echo "format: $(wc -l <<<"$differ") file(s) differ from .clang-format (scripts/format.sh rewrites them)"
    exit 1
  fi
  echo "format: every C++ file matches .clang-format"
  exit 0
fi

sources | xargs -0 -r -n 16 -P "$jobs" bash -c '
  for f; do
    [[ -f $f ]] && "$0" --style=file -i "$f"
  done
  exit 0' "$tool"
echo "format: done"
