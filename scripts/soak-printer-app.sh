#!/usr/bin/env bash
# The printer application's load test for longer: eight clients, two
# printers, rounds of three jobs each until SECONDS (default 600) have passed.
# Not part of the suite. Needs a build with tests (scripts/test.sh makes one);
# do not rebuild it while this runs: every job runs build/bin/brontel.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
[[ -x build/bin/halvorn_app_tests ]] || { echo "build the tests first: scripts/test.sh" >&2; exit 1; }
HALVORN_SOAK_SECONDS=$seconds build/bin/halvorn_app_tests \
  --gtest_filter=PrinterAppLoadTest.EightClientsFiveRoundsAllComplete
