#!/usr/bin/env bash
# Builds the Debian package halvorn_<version>_<arch>.deb in a build folder of
# its own (default build-deb) and prints its path. Arguments after the folder
# go to cmake (e.g. -DHALVORN_VERSION_OVERRIDE=1.3.8); CMAKE_BUILD_PARALLEL_LEVEL
# limits the build's jobs.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-deb}
shift || true
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DHALVORN_BUILD_TESTS=OFF -DHALVORN_MACOS_LAYOUT=OFF -DHALVORN_FILTER_DIR=/usr/lib/cups/filter \
  "$@" >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/halvorn_*.deb
