#!/usr/bin/env bash
# Runs the benchmark: an optimized build of brontel against the floor of
# reading the raster and against CUPS's own raster filters. Not a test: it
# reports, it does not pass or fail.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=OFF \
  -DHALVORN_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target filter_bench
build-bench/bin/filter_bench "$@"
