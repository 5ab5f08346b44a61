#!/usr/bin/env bash
# The macOS layout, as far as Linux can try it: a build with
# HALVORN_MACOS_LAYOUT installed into a staging folder puts every file where
# macOS's CUPS looks, its PPDs pass cupstestppd and name the filter by path,
# and, with that path made to hold the built filter for the test's length,
# a job prints through cupsfilter and the filter speaks German from there.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
made_link=
made_folders=()
cleanup() {
  [[ -n $made_link ]] && rm -f "$made_link"
  for ((i = ${#made_folders[@]} - 1; i >= 0; i--)); do rmdir "${made_folders[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

echo "== building and installing with HALVORN_MACOS_LAYOUT"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_MACOS_LAYOUT=ON \
  -DHALVORN_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build "$work/build" -j "$(getconf _NPROCESSORS_ONLN)" >/dev/null
stage=$work/stage
DESTDIR=$stage cmake --install "$work/build" >/dev/null

# Every file, and nothing else.
halvorn=/Library/Printers/Halvorn
expected=(
  "$halvorn/Filter/brontel" "$halvorn/Filter/dorvane"
  /Library/Printers/PPDs/Contents/Resources/halv{58,80,112,216}.ppd.gz
  /usr/local/bin/halvorn-{preview,virtual-printer,printer-status,logo}
  /usr/local/share/man/man1/halvorn-{preview,virtual-printer,printer-status,logo}.1
)
for language in de es fr it ja ko nl pt_BR zh_CN zh_TW; do
  expected+=("$halvorn/Resources/$language.lproj/Localizable.strings")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$stage" && find . -type f | sed 's|^\.||' | sort) ||
  fail "the installed files differ from the macOS layout (< expected, > installed)"
for filter in brontel dorvane; do
  mode=$(stat -c %a "$stage$halvorn/Filter/$filter" 2>/dev/null || stat -f %Lp "$stage$halvorn/Filter/$filter")
  [[ $mode == 755 ]] || fail "$filter has mode $mode; CUPS runs filters that only root can change"
done

echo "== checking the PPDs"
for ppd in "$stage"/Library/Printers/PPDs/Contents/Resources/*.ppd.gz; do
  name=$(basename "$ppd")
  # -R: the filter named by path is looked for below the staging folder.
  cupstestppd -R "$stage" "$ppd" >"$work/cupstestppd.txt" 2>&1 ||
    fail "cupstestppd $name: $(cat "$work/cupstestppd.txt")"
  filters=$(gzip -dc "$ppd" | grep '^\*cupsFilter')
  [[ $filters == "*cupsFilter2: \"application/vnd.cups-raster application/vnd.halvorn-escpos 0 $halvorn/Filter/brontel\"" ]] ||
    fail "$name names its filters as: $filters"
done

# Printing needs the filter at its path: a link to the staged folder, made
# only where nothing is, and removed again.
if [[ $(id -u) != 0 ]]; then
  echo "SKIP (printing): making $halvorn needs root"
elif [[ -e $halvorn || -L $halvorn ]]; then
  echo "SKIP (printing): $halvorn exists on this machine; the test leaves it alone"
else
  for folder in /Library /Library/Printers; do
    [[ -d $folder ]] || { mkdir "$folder" && made_folders+=("$folder"); }
  done
  echo "== printing through $halvorn/Filter/brontel"
  ln -s "$stage$halvorn" "$halvorn"
  made_link=$halvorn
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$work/receipt.pdf" \
    "$source_dir/samples/receipt.ps"
  ppd=$stage/Library/Printers/PPDs/Contents/Resources/halv80.ppd.gz
  if cupsfilter -p "$ppd" -o OP_CutterSel=1 -e -m printer/foo "$work/receipt.pdf" \
    >"$work/out.bin" 2>"$work/cupsfilter.log"; then
    "$work/build/bin/halvorn-preview" "$work/out.bin" >"$work/decoded.txt" 2>&1 ||
      fail "the output does not decode: $(tail -n 3 "$work/decoded.txt")"
    grep -q 'raster image 72 bytes' "$work/decoded.txt" || fail "no image at the 80 mm width"
    grep -q 'GS V 1' "$work/decoded.txt" || fail "no cut"
    echo "printed: $(wc -l <"$work/decoded.txt") commands"
  else
    fail "cupsfilter: $(grep -E 'ERROR|brontel' "$work/cupsfilter.log" | tail -n 5)"
  fi
  # The translations come from the Resources folder beside Filter.
  german=$(LANG=de_DE.UTF-8 PPD=/nonexistent "$halvorn/Filter/brontel" 1 u t 1 "" </dev/null 2>&1 || true)
  [[ $german == *"PPD-Datei kann nicht geöffnet werden"* ]] ||
    fail "no German message from $halvorn/Resources: $german"
fi
exit $status
