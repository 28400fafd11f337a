#!/usr/bin/env bash
# Builds chipfeed and runs every test: the warning-clean build with its unit,
# end-to-end and GPIO tests; the same suite under the address and
# undefined-behaviour sanitizers; the Windows build under wine; the fuzzers;
# valgrind; and the Debian package. Installs what it needs where missing.
#
#   scripts/test.sh            everything
#   scripts/test.sh quick      only the warning-clean build (preset ci) and its tests
#
# The builds are CMake presets (CMakePresets.json): ci, sanitize, windows and
# fuzz, each in build/<preset>. Each stage script takes the native build
# folder it works in (here the ci preset's), or nothing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/deps.sh build windows fuzz tools || { echo "dependency installation failed"; exit 1; }

passed=0
failed=0
skipped=0
failures=()
# Counts the tests that ctest ran in a stage's output and those it skipped
# (they show as "(Skipped)" in its list of tests that did not run); prints
# "SKIPPED TOTAL", or nothing when the output holds no ctest summary.
ctest_counts() {  # ctest_counts LOG
  local total skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | awk '{ n += $1 } END { print n + 0 }')
  skipped=$(grep -c '(Skipped)' "$1")
  [ "$total" -gt 0 ] && echo "$skipped $total"
}
stage() {  # stage NAME COMMAND...
  local name=$1; shift
  echo
  echo "======== $name"
  local start=$SECONDS log
  log=$(mktemp)
  # The stage's output goes to the terminal as it comes and to LOG, so that
  # a stage whose tests all skipped can say so instead of "ok".
  if "$@" 2>&1 | tee "$log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    local counts
    counts=$(ctest_counts "$log")
    if [ -n "$counts" ] && [ "${counts% *}" -eq "${counts#* }" ]; then
      skipped=$((skipped + 1))
      echo "======== $name: SKIPPED: all ${counts#* } tests skipped, nothing was tested ($((SECONDS - start)) s)"
    else
      passed=$((passed + 1))
      local note=""
      [ -n "$counts" ] && [ "${counts% *}" -gt 0 ] && note="; ${counts% *} of ${counts#* } tests skipped"
      echo "======== $name: ok ($((SECONDS - start)) s$note)"
    fi
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "======== $name: FAILED ($((SECONDS - start)) s)"
  fi
  rm -f "$log"
}

# Configures, builds and tests one CMake preset in its folder (build/PRESET).
build_and_test() {  # build_and_test PRESET
  local preset=$1 dir=build/$1
  mkdir -p "$dir"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j"$jobs"; } >"$dir/build.log" 2>&1; then
    grep -E 'error|warning|Error' "$dir/build.log" | head -50
    echo "build failed: see $dir/build.log"
    return 1
  fi
  # Most tests spend their time waiting on simulated lines and the chip's
  # time-outs, not computing: twice as many at once as there are cores.
  ctest --preset "$preset" -j"$((jobs * 2))"
}

# The tool alone, as on a machine without GoogleTest: BUILD_TESTING=OFF
# builds chipfeed and chipsim, and a plain configure says the tests are off.
build_without_googletest() {
  local dir=build/no-gtest log=build/no-gtest/build.log
  rm -rf "$dir" && mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE >"$log" 2>&1 &&
    cmake --build "$dir" -j"$jobs" --target chipfeed chipsim >>"$log" 2>&1 ||
    { tail -30 "$log"; echo "the build without tests failed"; return 1; }
  local status=0
  "$dir/chipfeed" >/dev/null || status=$?
  [ "$status" -eq 0 ] && [ -x "$dir/sim/chipsim" ] || { echo "chipfeed or chipsim missing or broken"; return 1; }
  rm -rf "$dir/plain" && mkdir -p "$dir/plain"
  cmake -S "$root" -B "$dir/plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE >"$dir/plain.log" 2>&1 ||
    { cat "$dir/plain.log"; return 1; }
  grep -q "GoogleTest not found: tests are off" "$dir/plain.log" ||
    { cat "$dir/plain.log"; echo "a configure without GoogleTest does not say that the tests are off"; return 1; }
  echo "chipfeed and chipsim built without GoogleTest; a plain configure says the tests are off"
}

stage "build and test (preset ci: warnings are errors)" build_and_test ci
stage "build without GoogleTest" build_without_googletest

if [ "${1:-}" != quick ]; then
  stage "build and test (preset sanitize: address and undefined-behaviour sanitizers)" build_and_test sanitize
  # The stages that use a native build all take the same one: the ci preset's.
  stage "Windows build under wine" scripts/windows-tests.sh build/ci
  stage "fuzzers" scripts/fuzz.sh
  stage "valgrind" scripts/valgrind-e2e.sh build/ci
  stage "Debian package" scripts/deb-test.sh build/ci
fi

echo
[ ${#failures[@]} -gt 0 ] && printf 'failed stage: %s\n' "${failures[@]}"
echo "stages: $passed passed, $skipped skipped (every test in them skipped), $failed failed"
[ "$failed" -eq 0 ]
