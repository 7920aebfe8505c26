#!/usr/bin/env bash
# The test command. Installs what is missing, then checks the formatting and
# builds and tests every way that CMakePresets.json describes (the flags,
# folders and test filters live there; each stage below is its preset):
#   format               every C++ file against .clang-format (scripts/format.sh
#                        --check); lists the files that differ
#   normal  build/       RelWithDebInfo, every test
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, every
#                        test except the widget ones (label "ui")
#   tsan    build-tsan/  ThreadSanitizer, every test except the widget ones and
#                        the two-minute relay end-to-end test
#   fuzz    build-fuzz/  clang-14 with libFuzzer, only the tests labelled "fuzz"
#   windows build-win/   every program cross-built for Windows x86-64 with
#                        MinGW-w64 and every non-widget test run under Wine
#                        (scripts/windows.sh with the "windows" preset;
#                        third-party libraries cached)
#   package build-pkg/   the Debian package (scripts/package.sh): built by
#                        CPack, checked with dpkg-deb, lintian, appstreamcli
# Every stage runs even when an earlier one failed; the exit code is nonzero
# when any stage failed.
#
# Knobs: VL_SKIP_FORMAT=1, VL_SKIP_ASAN=1, VL_SKIP_TSAN=1, VL_SKIP_FUZZ=1,
# VL_SKIP_WINDOWS=1 and VL_SKIP_PACKAGE=1 leave out those stages (for a
# quicker local run); VL_JOBS=N overrides the parallelism (default: nproc).
# Tests that open sockets run in private network namespaces (tests/support/vlns).
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
root=$PWD
jobs=${VL_JOBS:-$(nproc)}

bash scripts/setup.sh || exit 1

stage_lines=()
any_failed=0
sum_passed=0
sum_failed=0
sum_skipped=0

# stage NAME DIR: configures, builds and tests with the presets called NAME,
# whose folder is DIR.
stage() {
  local name=$1 dir=$2 start=$SECONDS rc=0 what="" log
  echo
  echo "==== stage $name ($dir)"
  if ! cmake --preset "$name"; then
    rc=1 what="configure failed"
  elif ! cmake --build --preset "$name" -j "$jobs"; then
    rc=1 what="build failed"
  else
    log="$dir/vl-ctest.log"
    ctest --preset "$name" -j "$jobs" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    # "100% tests passed, 0 tests failed out of 12"; skipped tests are
    # counted as passed there and listed as "(Skipped)" further down.
    local line total failed skipped
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [[ -n "$line" ]]; then
      total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
      failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    else
      total=0 failed=0
    fi
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$log")
    sum_passed=$((sum_passed + total - failed - skipped))
    sum_failed=$((sum_failed + failed))
    sum_skipped=$((sum_skipped + skipped))
    what="$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
    ((rc == 0)) || [[ $failed -gt 0 ]] || what="$what (ctest exit $rc)"
  fi
  local verdict=PASS
  if ((rc != 0)); then
    verdict=FAIL
    any_failed=1
  fi
  stage_lines+=("$(printf '%-7s %s  %s  (%ds)' "$name" "$verdict" "$what" $((SECONDS - start)))")
}

# script_stage NAME TITLE SCRIPT ARGS...: a stage that one of our scripts runs
# whole; its last line of output is the summary.
script_stage() {
  local name=$1 title=$2 start=$SECONDS out verdict=PASS
  shift 2
  echo
  echo "==== stage $title"
  out=$(VL_JOBS=$jobs bash "$@" 2>&1) || { verdict=FAIL any_failed=1; }
  printf '%s\n' "$out"
  out=$(tail -n 1 <<<"$out")
  stage_lines+=("$(printf '%-7s %s  %s  (%ds)' "$name" "$verdict" "$out" $((SECONDS - start)))")
}

if [[ "${VL_SKIP_FORMAT:-}" == 1 ]]; then
  stage_lines+=("format  SKIPPED (VL_SKIP_FORMAT=1)")
else
  # Builds nothing: a difference fails the stage, not a test.
  script_stage format format scripts/format.sh --check
fi

stage normal build

if [[ "${VL_SKIP_ASAN:-}" == 1 ]]; then
  stage_lines+=("asan    SKIPPED (VL_SKIP_ASAN=1)")
else
  # Without the widget tests, so without the widgets.
  stage asan build-asan
fi

if [[ "${VL_SKIP_TSAN:-}" == 1 ]]; then
  stage_lines+=("tsan    SKIPPED (VL_SKIP_TSAN=1)")
else
  # A race stops the process that has it (halt_on_error), so that a race in a
  # velmora-cli copy fails the multi-copy test that drives it. The relay
  # end-to-end test is left out here: it waits out a two-minute relay
  # silence, and its threads are the ones net_relay_thread already runs.
  stage tsan build-tsan
fi

if [[ "${VL_SKIP_FUZZ:-}" == 1 ]]; then
  stage_lines+=("fuzz    SKIPPED (VL_SKIP_FUZZ=1)")
else
  # clang-14 with libFuzzer; only the fuzz targets are built and run.
  stage fuzz build-fuzz
fi

# VL_SKIP_WINCHECK: the name this knob had before the tests ran under Wine.
if [[ "${VL_SKIP_WINDOWS:-${VL_SKIP_WINCHECK:-}}" == 1 ]]; then
  stage_lines+=("windows SKIPPED (VL_SKIP_WINDOWS=1)")
else
  echo
  echo "==== stage windows (build-win)"
  start=$SECONDS
  mkdir -p build-win
  # Signed with a throw-away certificate made for the run, unless a real one
  # is given (VL_SIGN_PFX): the signatures are checked either way.
  VL_SIGN_TEST=${VL_SIGN_TEST:-1} VL_JOBS=$jobs bash scripts/windows.sh 2>&1 | tee build-win/vl-windows.log
  if [[ ${PIPESTATUS[0]} -eq 0 ]]; then
    verdict=PASS
  else
    verdict=FAIL
    any_failed=1
  fi
  # "windows tests: N passed, N failed, N skipped", or why there are none.
  what=$(sed -n 's/^windows tests: //p' build-win/vl-windows.log | tail -n 1)
  if [[ -n $what ]]; then
    read -r p _ f _ k _ <<<"${what//,/}"
    sum_passed=$((sum_passed + p)) sum_failed=$((sum_failed + f)) sum_skipped=$((sum_skipped + k))
  else
    what=$(grep '^windows: ' build-win/vl-windows.log | tail -n 1)
  fi
  # Plain about the desktop program: built only where Qt for Windows is cached.
  qt=$(grep -o 'velmora.exe not built: no cached Qt for Windows' build-win/vl-windows.log | tail -n 1)
  stage_lines+=("$(printf '%-7s %s  %s%s  (%ds)' windows "$verdict" "$what" "${qt:+; $qt}" $((SECONDS - start)))")
fi

if [[ "${VL_SKIP_PACKAGE:-}" == 1 ]]; then
  stage_lines+=("package SKIPPED (VL_SKIP_PACKAGE=1)")
else
  # The Debian package, built and checked by scripts/package.sh.
  script_stage package "package (build-pkg)" scripts/package.sh
fi

echo
echo "==== summary"
printf '%s\n' "${stage_lines[@]}"
echo "tests: $sum_passed passed, $sum_failed failed, $sum_skipped skipped"
exit "$any_failed"
