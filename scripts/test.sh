#!/usr/bin/env bash
# The test command. Installs what is missing, then builds and tests three ways:
#   normal  build/       RelWithDebInfo, every test
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, every
#                        test except the widget ones (label "ui")
#   tsan    build-tsan/  ThreadSanitizer, every test except the widget ones and
#                        the two-minute relay end-to-end test
#   fuzz    build-fuzz/  clang-14 with libFuzzer, only the tests labelled "fuzz"
#   windows build-win/   every program cross-built for Windows x86-64 with
#                        MinGW-w64 and every non-widget test run under Wine
#                        (scripts/windows.sh; third-party libraries cached)
#   package build-pkg/   the Debian package (scripts/package.sh): built by
#                        CPack, checked with dpkg-deb, lintian, appstreamcli
# Every stage runs even when an earlier one failed; the exit code is nonzero
# when any stage failed.
#
# Knobs: VL_SKIP_ASAN=1, VL_SKIP_TSAN=1, VL_SKIP_FUZZ=1, VL_SKIP_WINDOWS=1 and VL_SKIP_PACKAGE=1 leave out
# those stages (for a quicker local run); VL_JOBS=N overrides the parallelism
# (default: nproc).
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

# stage NAME DIR: configures with the array cfg, builds, runs ctest with the
# array ct and the environment in the array envs.
stage() {
  local name=$1 dir=$2 start=$SECONDS rc=0 what="" log
  echo
  echo "==== stage $name ($dir)"
  if ! cmake -S "$root" -B "$dir" -G Ninja "${cfg[@]}"; then
    rc=1 what="configure failed"
  elif ! cmake --build "$dir" -j "$jobs" "${bt[@]}"; then
    rc=1 what="build failed"
  else
    log="$dir/vl-ctest.log"
    env "${envs[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ct[@]}" 2>&1 | tee "$log"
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

cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
bt=()
ct=()
envs=()
stage normal build

if [[ "${VL_SKIP_ASAN:-}" == 1 ]]; then
  stage_lines+=("asan    SKIPPED (VL_SKIP_ASAN=1)")
else
  # The widget tests do not run here, so the widgets are not built either.
  cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_SANITIZE=ON -DVL_BUILD_BENCH=OFF -DVL_BUILD_UI=OFF)
  ct=(-LE ui)
  envs=(ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  stage asan build-asan
fi

if [[ "${VL_SKIP_TSAN:-}" == 1 ]]; then
  stage_lines+=("tsan    SKIPPED (VL_SKIP_TSAN=1)")
else
  # A race stops the process that has it (halt_on_error), so that a race in a
  # velmora-cli copy fails the multi-copy test that drives it. The relay
  # end-to-end test is left out here: it waits out a two-minute relay
  # silence, and its threads are the ones net_relay_thread already runs.
  cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TSAN=ON -DVL_BUILD_BENCH=OFF -DVL_BUILD_UI=OFF)
  bt=()
  ct=(-LE ui -E '^net_relay_e2e$')
  envs=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
  stage tsan build-tsan
fi

if [[ "${VL_SKIP_FUZZ:-}" == 1 ]]; then
  stage_lines+=("fuzz    SKIPPED (VL_SKIP_FUZZ=1)")
else
  # The compilers are given on the command line too: CC/CXX are only read
  # when a build folder is configured for the first time.
  export CC=clang-14 CXX=clang++-14
  cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
       -DVL_BUILD_FUZZ=ON -DVL_BUILD_BENCH=OFF -DVL_BUILD_TESTS=ON -DVL_BUILD_UI=OFF)
  # Only the fuzz targets are run, so only they are built.
  bt=(--target fuzz_wire --target fuzz_relay --target fuzz_settings --target fuzz_folderzip)
  ct=(-L fuzz)
  envs=()
  stage fuzz build-fuzz
  unset CC CXX
fi

# VL_SKIP_WINCHECK: the name this knob had before the tests ran under Wine.
if [[ "${VL_SKIP_WINDOWS:-${VL_SKIP_WINCHECK:-}}" == 1 ]]; then
  stage_lines+=("windows SKIPPED (VL_SKIP_WINDOWS=1)")
else
  echo
  echo "==== stage windows (build-win)"
  start=$SECONDS
  mkdir -p build-win
  VL_JOBS=$jobs bash scripts/windows.sh 2>&1 | tee build-win/vl-windows.log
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
  echo
  echo "==== stage package (build-pkg)"
  start=$SECONDS
  if out=$(VL_JOBS=$jobs bash scripts/package.sh 2>&1); then
    verdict=PASS
  else
    verdict=FAIL
    any_failed=1
  fi
  printf '%s\n' "$out"
  stage_lines+=("$(printf '%-7s %s  %s  (%ds)' package "$verdict" "$(tail -n 1 <<<"$out")" $((SECONDS - start)))")
fi

echo
echo "==== summary"
printf '%s\n' "${stage_lines[@]}"
echo "tests: $sum_passed passed, $sum_failed failed, $sum_skipped skipped"
exit "$any_failed"
