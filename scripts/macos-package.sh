#!/usr/bin/env bash
# Builds the macOS installer Halvorn-<version>.pkg: a universal build (Apple
# silicon and Intel) in the macOS layout, one component package installed at
# / and owned by root:wheel, wrapped by productbuild, and signed when an
# installer identity is given. No install scripts: CUPS lists the PPDs in
# /Library/Printers/PPDs by itself.
#   scripts/macos-package.sh [--sign "Developer ID Installer: ..."] [BUILD_DIR]
set -euo pipefail
[[ $(uname) == Darwin ]] || { echo "macos-package.sh needs macOS (pkgbuild, productbuild)" >&2; exit 1; }
identity=
if [[ ${1:-} == --sign ]]; then
  identity=$2
  shift 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-macos}
version=$(sed -n 's/^project(Halvorn VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# The tools need libpng, which macOS does not ship for both architectures.
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_MACOS_LAYOUT=ON \
  -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64" -DHALVORN_BUILD_TESTS=OFF -DHALVORN_BUILD_TOOLS=OFF
cmake --build "$build" -j "$(sysctl -n hw.ncpu)"
root=$build/package-root
rm -rf "$root"
DESTDIR=$root cmake --install "$build" --strip
chmod -R go-w "$root"  # CUPS refuses filters that others can change
pkgbuild --root "$root" --identifier org.halvorn.drivers --version "$version" \
  --install-location / --ownership recommended "$build/halvorn-drivers.pkg"
productbuild --package "$build/halvorn-drivers.pkg" ${identity:+--sign "$identity"} \
  "$build/Halvorn-$version.pkg"
echo "$build/Halvorn-$version.pkg"
