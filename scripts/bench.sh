#!/usr/bin/env bash
# Runs the benchmarks in an optimized build. Not a test: it reports, it does
# not pass or fail.
#   scripts/bench.sh [filter] [ARGS]  brontel against the floor of reading the
#                                     raster and against CUPS's own raster filters
#   scripts/bench.sh paper [--runs N] time to paper, through a private cupsd and
#                                     the printer application, against the floor
#   scripts/bench.sh site             the printer application for a site: 32
#                                     printers of its own on loopback, 64 tills
#   scripts/bench.sh all              all three
set -euo pipefail
cd "$(dirname "$0")/.."
part=filter
case "${1:-}" in
  filter | paper | site | all) part=$1; shift ;;
esac
scripts/install-deps.sh
# The time-to-paper part runs the tests' own private servers.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHALVORN_BUILD_TESTS=ON \
  -DHALVORN_BUILD_BENCH=ON >/dev/null
if [[ $part == filter || $part == all ]]; then
  cmake --build build-bench -j "$(nproc)" --target filter_bench
  build-bench/bin/filter_bench "$@"
fi
if [[ $part == paper || $part == all ]]; then
  cmake --build build-bench -j "$(nproc)" --target paper_bench
  build-bench/bin/paper_bench "$@"
fi
if [[ $part == site || $part == all ]]; then
  cmake --build build-bench -j "$(nproc)" --target site_bench
  build-bench/bin/site_bench
fi
