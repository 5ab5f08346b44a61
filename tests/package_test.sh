#!/usr/bin/env bash
# The Debian package for real: builds it, installs it on this machine with
# dpkg, prints a PDF through it under a private scheduler that uses the
# system's filters and models, removes it, and checks that nothing of it is
# left and that a queue it leaves behind fails clearly. Whatever happens,
# the machine is left as it was found.
set -euo pipefail
source_dir=$(cd "$1" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "installing a package needs root"
command -v dpkg-deb >/dev/null || skip "not a Debian system"
if [[ $(dpkg-query -W -f='${Status}' halvorn 2>/dev/null || true) == *" installed" ]]; then
  skip "a halvorn package is installed on this machine; the test leaves it alone"
fi

work=$(mktemp -d)
cupsd_pid=
installed=0
status=0
cleanup() {
  if [[ -n $cupsd_pid ]]; then
    kill "$cupsd_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$cupsd_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$cupsd_pid" 2>/dev/null || true
  fi
  if ((installed)); then dpkg --purge halvorn >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  status=1
}

echo "== building the package"
deb=$("$source_dir/scripts/package-deb.sh" "$work/build" 2>"$work/package.log" | tail -n 1) ||
  { cat "$work/package.log"; exit 1; }
lintian_out=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[[ -z $lintian_out ]] || fail "lintian: $lintian_out"

echo "== installing $(basename "$deb")"
installed=1
dpkg -i "$deb" >/dev/null
dpkg -L halvorn >"$work/files"
for file in /usr/lib/cups/filter/brontel /usr/lib/cups/filter/dorvane \
  /usr/lib/cups/filter/halvorn-layout /usr/bin/halvorn-preview /usr/share/ppd/halvorn/halv80.ppd; do
  grep -qx "$file" "$work/files" || fail "not in the package: $file"
done
for filter in brontel dorvane halvorn-layout; do
  mode=$(stat -c '%U:%G %a' "/usr/lib/cups/filter/$filter")
  [[ $mode == "root:root 755" ]] || fail "$filter is $mode, CUPS wants root:root 755"
done

# A scheduler of the test's own, on a free loopback port, but with the
# system's filters (ServerBin) and models (DataDir, /usr/share/ppd).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
root=$work/cups
mkdir -p "$root"/{conf/ppd,conf/ssl,spool/tmp,cache,state/certs,log}
chmod -R a+rwx "$work"
cat >"$root/conf/cupsd.conf" <<EOF
LogLevel debug
Listen 127.0.0.1:$port
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Location /admin>
  Order allow,deny
  Allow 127.0.0.1
</Location>
EOF
cat >"$root/conf/cups-files.conf" <<EOF
ServerRoot $root/conf
ServerBin /usr/lib/cups
DataDir /usr/share/cups
RequestRoot $root/spool
TempDir $root/spool/tmp
CacheDir $root/cache
StateDir $root/state
AccessLog $root/log/access_log
ErrorLog $root/log/error_log
PageLog $root/log/page_log
FileDevice Yes
EOF
/usr/sbin/cupsd -f -c "$root/conf/cupsd.conf" -s "$root/conf/cups-files.conf" >"$root/log/console" 2>&1 &
cupsd_pid=$!
server=127.0.0.1:$port
for _ in $(seq 100); do lpstat -h "$server" -r >/dev/null 2>&1 && break; sleep 0.1; done

# Waits for a job to end: "completed" when it printed, else "ended" or "running".
job_end() {
  local id=$1
  for _ in $(seq 600); do
    if [[ $(lpstat -h "$server" -W completed -o 2>/dev/null) == *"r-$id "* ]]; then
      grep -q "\[Job $id\] Job completed\." "$root/log/error_log" && echo completed || echo ended
      return
    fi
    sleep 0.2
  done
  echo running
}

echo "== printing through the installed package"
models=$(lpinfo -h "$server" -m)
for model in halv58 halv80 halv112 halv216; do
  grep -q "^lsb/usr/halvorn/$model.ppd " <<<"$models" || fail "lpinfo -m does not list $model"
done
lpadmin -h "$server" -p r -E -v "file:$work/out.bin" -m lsb/usr/halvorn/halv80.ppd
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$work/receipt.pdf" \
  "$source_dir/samples/receipt.ps"
job=$(lp -h "$server" -d r -o OP_CutterSel=1 "$work/receipt.pdf" | sed -n 's/.*r-\([0-9]*\).*/\1/p')
[[ $(job_end "$job") == completed ]] || fail "the job did not complete"
if /usr/bin/halvorn-preview "$work/out.bin" >"$work/decoded.txt" 2>"$work/preview.log"; then
  head -n 1 "$work/decoded.txt" | grep -q 'ESC @  initialize' || fail "the output does not start with ESC @"
  grep -q 'raster image 72 bytes' "$work/decoded.txt" || fail "no image at the 80 mm width"
  grep -q 'GS V' "$work/decoded.txt" || fail "no cut"
else
  fail "the output does not decode: $(cat "$work/preview.log")"
fi

echo "== removing the package"
dpkg -r halvorn >/dev/null
installed=0
while read -r file; do
  [[ -d $file ]] && continue
  [[ -e $file || -L $file ]] && fail "left behind: $file"
done <"$work/files"
dpkg --purge halvorn >/dev/null 2>&1 || true

echo "== printing to a queue whose driver is gone"
: >"$work/out.bin"
job=$(lp -h "$server" -d r "$work/receipt.pdf" | sed -n 's/.*r-\([0-9]*\).*/\1/p')
# The scheduler finds the filter gone and says so; the job must not be
# called completed, and nothing may reach the printer.
for _ in $(seq 150); do
  lpstat -h "$server" -l -p r 2>/dev/null | grep -q 'not available' && break
  sleep 0.2
done
sleep 1
lpstat -h "$server" -l -p r | head -n 3
lpstat -h "$server" -l -o r | head -n 4
! grep -q "\[Job $job\] Job completed\." "$root/log/error_log" || fail "the job completed without its filters"
[[ ! -s $work/out.bin ]] || fail "the printer received $(stat -c %s "$work/out.bin") bytes without the driver"
grep -q 'halvorn-layout.*No such file' "$root/log/error_log" ||
  fail "the log does not say the filter is missing"

exit $status
