#!/usr/bin/env bash
# The test command. Installs what is missing, then builds and tests three ways:
#   normal  build/       RelWithDebInfo, every test
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, every
#                        test except the widget ones (label "ui")
#   fuzz    build-fuzz/  clang-14 with libFuzzer, only the tests labelled "fuzz"
#   windows build-win/   the non-widget sources compiled for Windows x86-64
#                        with MinGW-w64 and vlupdater.exe linked
#                        (scripts/wincheck.sh; no tests run)
# Every stage runs even when an earlier one failed; the exit code is nonzero
# when any stage failed.
#
# Knobs: VL_SKIP_ASAN=1, VL_SKIP_FUZZ=1 and VL_SKIP_WINCHECK=1 leave out those stages (for a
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

if [[ "${VL_SKIP_FUZZ:-}" == 1 ]]; then
  stage_lines+=("fuzz    SKIPPED (VL_SKIP_FUZZ=1)")
else
  # The compilers are given on the command line too: CC/CXX are only read
  # when a build folder is configured for the first time.
  export CC=clang-14 CXX=clang++-14
  cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
       -DVL_BUILD_FUZZ=ON -DVL_BUILD_BENCH=OFF -DVL_BUILD_TESTS=ON -DVL_BUILD_UI=OFF)
  # Only the fuzz targets are run, so only they are built.
  bt=(--target fuzz_wire --target fuzz_relay --target fuzz_settings)
  ct=(-L fuzz)
  envs=()
  stage fuzz build-fuzz
  unset CC CXX
fi

if [[ "${VL_SKIP_WINCHECK:-}" == 1 ]]; then
  stage_lines+=("windows SKIPPED (VL_SKIP_WINCHECK=1)")
else
  echo
  echo "==== stage windows (build-win)"
  start=$SECONDS
  if out=$(bash scripts/wincheck.sh 2>&1); then
    verdict=PASS
  else
    verdict=FAIL
    any_failed=1
  fi
  printf '%s\n' "$out"
  stage_lines+=("$(printf '%-7s %s  %s  (%ds)' windows "$verdict" "$(tail -n 1 <<<"$out")" $((SECONDS - start)))")
fi

echo
echo "==== summary"
printf '%s\n' "${stage_lines[@]}"
echo "tests: $sum_passed passed, $sum_failed failed, $sum_skipped skipped"
exit "$any_failed"
