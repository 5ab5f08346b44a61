#!/usr/bin/env bash
# Runs the whole test suite, each stage configured and built as needed:
#   1. the normal build's tests, the real CUPS tools included;
#   2. the same tests in an AddressSanitizer + UndefinedBehaviorSanitizer build;
#   3. valgrind's memcheck on the filters in every end-to-end test, and on the
#      in-process unit tests;
#   4. the job-flow fuzzer for FUZZ_SECONDS (default 60) under ASan + UBSan.
# Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
passed=0
failed=0
skipped=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local dir=$1
  shift
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$log" || status=$?
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  local skips
  skips=$(grep -c -E '^[[:space:]]+[0-9]+ - .*\(Skipped\)$' "$log" || true)
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1] - skips))
    skipped=$((skipped + skips))
  fi
  return $status
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DHALVORN_WERROR=ON -DHALVORN_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== 1. Release build"
build build
run_ctest build

echo "== 2. AddressSanitizer + UndefinedBehaviorSanitizer build"
build build-asan -DHALVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build-asan

echo "== 3. valgrind memcheck"
memcheck="valgrind --quiet --error-exitcode=99 --leak-check=full \
--errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
--suppressions=$PWD/tests/memcheck.supp"
# The filters under memcheck in every end-to-end test (the tests through
# CUPS's own tools, LibreOffice's and the browser's run their filter chains
# without it; the site test, which runs the filter for each of its 320 jobs
# to know their bytes, would take an hour at memcheck's pace).
HALVORN_FILTER_WRAPPER="$memcheck" \
  run_ctest build -E 'PpdTest|CupsChainTest|SchedulerTest|DocumentTest|NetworkTest|CupsLogoTest|WriterPrintTest|DiscoveryTest|PrinterAppSiteTest|InstallLayout|MacosLayout|DebianPackage|PrinterAppWeb(Defaults|Logos)'
# The in-process unit tests themselves under memcheck.
black_box='JobFramingTest.*:JobSetupTest.*:JobInputTest.*:JobCancelTest.*:PageOutputJobTest.*'
black_box+=':MessageLanguageTest.ErrorLine*:MessageLanguageTest.LanguageValue*'
black_box+=':AbsurdHeaderTest.*:CancelStormTest.*'
# It samples the resident size of a filter it starts, which memcheck's pace
# makes coarse; the other stages check that figure.
black_box+=':VirtualPrinterTest.SlowPrinterHoldsTheFilterBackAtOnePage'
$memcheck build/bin/halvorn_tests --gtest_filter="-$black_box" --gtest_brief=1

echo "== 4. Fuzzing"
scripts/fuzz.sh

echo "All stages passed."
echo "suite: $passed passed, $failed failed, $skipped skipped"
