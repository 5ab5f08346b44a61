#!/usr/bin/env bash
# Installs the build into a staging folder and checks that every file lands
# where CUPS and the filters look for it.
set -euo pipefail
build=$1
version=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >/dev/null
filter_dir=$(grep -E '^HALVORN_FILTER_DIR:' "$build/CMakeCache.txt" | cut -d= -f2)
data_dir=$(grep -E '^HALVORN_DATA_DIR:' "$build/CMakeCache.txt" | cut -d= -f2)
ppd_dir=$(grep -E '^HALVORN_PPD_DIR:' "$build/CMakeCache.txt" | cut -d= -f2)
status=0
check() { [[ -e "$stage$1" ]] || { echo "missing: $1"; status=1; }; }
for filter in brontel dorvane; do
  check "$filter_dir/$filter"
  strings "$stage$filter_dir/$filter" | grep -x "@(#)PROGRAM:$filter  PROJECT:Halvorn-$version" >/dev/null ||
    { echo "$filter: no identification string"; status=1; }
done
check "$filter_dir/halvorn-layout"
check "$filter_dir/halvorn-pdf-raster"
for tool in halvorn-preview halvorn-virtual-printer halvorn-printer-status halvorn-logo; do check "/usr/local/bin/$tool"; done
for ppd in halv58 halv80 halv112 halv216; do check "$ppd_dir/$ppd.ppd"; done
for language in de fr es it pt_BR nl ja zh_CN zh_TW ko; do
  check "$data_dir/$language.lproj/Localizable.strings"
done
exit $status
