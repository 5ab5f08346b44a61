#!/usr/bin/env bash
# Builds the job-flow fuzzer with clang (ASan + UBSan + libFuzzer), replays
# the seed corpus and the regression cases, then fuzzes for FUZZ_SECONDS
# (default 60). Fails on any finding; findings land in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DHALVORN_FUZZ=ON -DHALVORN_BUILD_TESTS=OFF -DHALVORN_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target job_fuzzer
fuzzer=build-fuzz/bin/job_fuzzer
mkdir -p build-fuzz/corpus build-fuzz/findings

# Hostile headers make libcups ask for gigabytes; the fuzzer refuses those
# allocations itself, so libFuzzer's own malloc limit stays out of the way.
options=(-malloc_limit_mb=8192 -rss_limit_mb=2048 -timeout=10 -artifact_prefix=build-fuzz/findings/)

echo "== Replaying the seed corpus and the regression cases"
shopt -s nullglob
cases=(fuzz/corpus/*)
for regression in fuzz/regressions/*; do
  [[ $regression == *.md ]] || cases+=("$regression")
done
"$fuzzer" "${options[@]}" "${cases[@]}" >build-fuzz/replay.log 2>&1 ||
  { tail -n 40 build-fuzz/replay.log; echo "A seed or regression case fails" >&2; exit 1; }
echo "== Fuzzing for ${seconds} s"
status=0
"$fuzzer" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
  build-fuzz/corpus fuzz/corpus >build-fuzz/fuzz.log 2>&1 || status=$?
grep -E '^(#[0-9]+ +DONE|stat::)' build-fuzz/fuzz.log || true
if [[ $status -ne 0 ]] || [[ -n $(ls -A build-fuzz/findings) ]]; then
  grep -A 30 -E '==[0-9]+==ERROR|^SUMMARY|malformed|does not start' build-fuzz/fuzz.log | head -n 60
  echo "The fuzzer found a fault; the input is in build-fuzz/findings/" >&2
  exit 1
fi
