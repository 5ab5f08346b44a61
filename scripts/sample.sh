#!/usr/bin/env bash
# Prints the bundled sample receipt through the real CUPS chain (cupsfilter
# with the 80 mm PPD, halvorn-layout and the built brontel, the queue's
# defaults only) and decodes what the printer would receive into a command
# list and a picture of the paper. A small gallery follows: the CUPS test
# page, a plain-text receipt and a picture.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target brontel dorvane halvorn-layout halvorn-pdf-raster \
  halvorn_resources halvorn_ppds halvorn-preview

out=build/sample
rm -rf "$out"
mkdir -p "$out/serverbin/filter"
# A private filter folder: the system's filters and backends, and ours.
for entry in /usr/lib/cups/*; do
  [[ $(basename "$entry") == filter ]] || ln -s "$entry" "$out/serverbin/"
done
for filter in /usr/lib/cups/filter/*; do ln -s "$filter" "$out/serverbin/filter/"; done
for filter in brontel halvorn-layout halvorn-pdf-raster; do ln -s "$PWD/build/bin/$filter" "$out/serverbin/filter/"; done
echo "ServerBin $PWD/$out/serverbin" >"$out/cups-files.conf"

# Prints one document with the PPD's defaults, then previews it.
print() {
  local name=$1 document=$2
  cupsfilter -c "$out/cups-files.conf" -p build/ppd/halv80.ppd -e -m printer/foo \
    "$document" >"$out/$name.bin" 2>"$out/$name.log"
  build/bin/halvorn-preview --png "$out/$name.png" "$out/$name.bin" >"$out/$name.txt"
}

print receipt samples/receipt.ps
echo "Printer commands: $out/receipt.bin ($(stat -c %s "$out/receipt.bin") bytes)"
echo "Command list:     $out/receipt.txt"
echo "Paper preview:    $out/receipt.png"
echo "Filter log:       $out/receipt.log"

gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pnggray -r203 -o "$out/picture-source.png" samples/picture.ps
print testpage /usr/share/cups/data/default-testpage.pdf
print text-receipt samples/receipt.txt
print picture "$out/picture-source.png"
echo "Gallery:          $out/testpage.png $out/text-receipt.png $out/picture.png"
