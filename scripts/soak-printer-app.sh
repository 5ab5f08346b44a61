#!/usr/bin/env bash
# The printer application's load tests for longer. Not part of the suite.
#   scripts/soak-printer-app.sh [SECONDS]       eight clients, two printers,
#       rounds of three jobs each until SECONDS (default 600) have passed;
#       needs a build with tests (scripts/test.sh makes one), not rebuilt
#       while this runs: every job runs build/bin/brontel
#   scripts/soak-printer-app.sh site [SECONDS]  the site: 32 printers at a
#       receipt printer's speed and 64 tills, loads of 320 jobs one after
#       another until SECONDS (default 3600) have passed, a line every minute
#       (throughput, Print-Job p50 and p99, the server's memory)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == site ]]; then
  seconds=${2:-3600}
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=ON \
    -DHALVORN_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench -j "$(nproc)" --target site_bench >/dev/null
  exec build-bench/bin/site_bench --soak "$seconds"
fi
seconds=${1:-600}
[[ -x build/bin/halvorn_app_tests ]] || { echo "build the tests first: scripts/test.sh" >&2; exit 1; }
HALVORN_SOAK_SECONDS=$seconds build/bin/halvorn_app_tests \
  --gtest_filter=PrinterAppLoadTest.EightClientsFiveRoundsAllComplete
