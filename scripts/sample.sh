#!/usr/bin/env bash
# Prints the bundled sample receipt through the real CUPS chain (cupsfilter
# with the 80 mm PPD and the built brontel) and decodes what the printer
# would receive into a command list and a picture of the paper.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target brontel dorvane halvorn_resources halvorn_ppds halvorn-preview

out=build/sample
rm -rf "$out"
mkdir -p "$out/serverbin/filter"
# A private filter folder: the system's filters and backends, and ours.
for entry in /usr/lib/cups/*; do
  [[ $(basename "$entry") == filter ]] || ln -s "$entry" "$out/serverbin/"
done
for filter in /usr/lib/cups/filter/*; do ln -s "$filter" "$out/serverbin/filter/"; done
ln -s "$PWD/build/bin/brontel" "$out/serverbin/filter/brontel"
echo "ServerBin $PWD/$out/serverbin" >"$out/cups-files.conf"

cupsfilter -c "$out/cups-files.conf" -p build/ppd/halv80.ppd -e -m printer/foo \
  -o PageSize=Roll80x150mm -o OP_CutterSel=1 -o OP_AfterCutFeedPaper=3 \
  samples/receipt.ps >"$out/receipt.bin" 2>"$out/cupsfilter.log"
build/bin/halvorn-preview --png "$out/receipt.png" "$out/receipt.bin" >"$out/receipt.txt"

echo "Printer commands: $out/receipt.bin ($(stat -c %s "$out/receipt.bin") bytes)"
echo "Command list:     $out/receipt.txt"
echo "Paper preview:    $out/receipt.png"
echo "Filter log:       $out/cupsfilter.log"
