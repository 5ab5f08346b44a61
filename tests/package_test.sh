#!/usr/bin/env bash
# The Debian package for real: builds it and an older release from the same
# tree, installs the older one on this machine with dpkg, makes a queue from
# it under a private scheduler that uses the system's filters and models,
# upgrades to the newer one and checks that the queue got the new PPD with its
# options kept, prints a PDF through it, removes the package, and checks that
# nothing of it is left and that a queue it leaves behind fails clearly.
# Whatever happens, the machine is left as it was found.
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
  # Without the namespace if need be: the package must not stay installed.
  if ((installed)); then
    dpkg_private --purge halvorn >/dev/null 2>&1 || dpkg --purge halvorn >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  status=1
}

# dpkg runs the cups package's trigger, which refreshes the queues of the
# scheduler on /run/cups/cups.sock from the PPDs in /etc/cups/ppd and notes
# in /var/cache/cups what it did. Here dpkg runs in a mount namespace where
# those are the test's own scheduler and folders: the trigger is the real
# one, and the machine's queues and that note are left alone.
dpkg_private() {
  unshare --mount --propagation private sh -ec '
    work=$1
    shift
    mount -t tmpfs tmpfs /run
    mkdir /run/cups
    mount --bind "$work/run" /run/cups
    mount --bind "$work/cups/conf/ppd" /etc/cups/ppd
    mount --bind "$work/var-cache-cups" /var/cache/cups
    exec dpkg "$@"' sh "$work" "$@"
}
[[ -f /var/lib/dpkg/info/cups.triggers && -d /etc/cups/ppd && -d /var/cache/cups ]] ||
  { echo "FAIL: the cups package (its trigger refreshes queues on upgrade) is not installed"; exit 1; }

echo "== building the package and an older release"
deb=$("$source_dir/scripts/package-deb.sh" "$work/build" 2>"$work/package.log" | tail -n 1) ||
  { cat "$work/package.log"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
old_version="$version~old"
old_deb=$("$source_dir/scripts/package-deb.sh" "$work/build-old" \
  -DHALVORN_VERSION_OVERRIDE="$old_version" 2>"$work/package.log" | tail -n 1) ||
  { cat "$work/package.log"; exit 1; }
dpkg --compare-versions "$old_version" lt "$version" || fail "$old_version is not older than $version"
# Errors and warnings fail, and so does any hardening tag, whatever its level.
lintian -I --show-overrides "$deb" >"$work/lintian.txt" 2>&1 || true
lintian_out=$(grep -E '^[EW]: |hardening' "$work/lintian.txt" || true)
[[ -z $lintian_out ]] || fail "lintian: $lintian_out"

# A scheduler of the test's own, on a free loopback port, but with the
# system's filters (ServerBin) and models (DataDir, /usr/share/ppd).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
root=$work/cups
mkdir -p "$root"/{conf/ppd,conf/ssl,spool/tmp,cache,state/certs,log} "$work/run" "$work/var-cache-cups"
chmod -R a+rwx "$work"
cat >"$root/conf/cupsd.conf" <<EOF
LogLevel debug
Listen 127.0.0.1:$port
Listen $work/run/cups.sock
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

# Prints a file to queue r and decodes what the printer got into decoded.txt.
print_job() {
  : >"$work/out.bin"
  local job
  job=$(lp -h "$server" -d r "$@" | sed -n 's/.*r-\([0-9]*\).*/\1/p')
  [[ $(job_end "$job") == completed ]] || { fail "job $job ($*) did not complete"; return 1; }
  /usr/bin/halvorn-preview "$work/out.bin" >"$work/decoded.txt" 2>"$work/preview.log" ||
    { fail "the output of job $job does not decode: $(cat "$work/preview.log")"; return 1; }
  head -n 1 "$work/decoded.txt" | grep -q 'ESC @  initialize' || fail "job $job does not start with ESC @"
  grep -q 'raster image 72 bytes' "$work/decoded.txt" || fail "job $job has no image at the 80 mm width"
}

echo "== installing $(basename "$old_deb") and making a queue from it"
installed=1
dpkg_private -i "$old_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
models=$(lpinfo -h "$server" -m)
for model in halv58 halv80 halv112 halv216; do
  grep -q "^lsb/usr/halvorn/$model.ppd " <<<"$models" || fail "lpinfo -m does not list $model"
done
lpadmin -h "$server" -p r -E -v "file:$work/out.bin" -m lsb/usr/halvorn/halv80.ppd \
  -o OP_CutterSel=0 -o OP_BeeperSel=2
queue_ppd=$root/conf/ppd/r.ppd
grep -qx "\*FileVersion: \"$old_version\"" "$queue_ppd" || fail "the queue's PPD is not the older release's"

echo "== upgrading to $(basename "$deb")"
dpkg_private -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
grep -q 'PPD for printer r updated' "$work/dpkg.log" ||
  fail "the upgrade did not refresh the queue: $(cat "$work/dpkg.log")"
grep -qx "\*FileVersion: \"$version\"" "$queue_ppd" ||
  fail "the queue's PPD is still $(grep '^\*FileVersion' "$queue_ppd")"
for kept in 'DefaultOP_CutterSel: 0' 'DefaultOP_BeeperSel: 2'; do
  grep -qx "\*$kept" "$queue_ppd" || fail "the queue lost its option $kept"
done
dpkg -L halvorn >"$work/files"
for file in /usr/lib/cups/filter/brontel /usr/lib/cups/filter/dorvane \
  /usr/lib/cups/filter/halvorn-layout /usr/lib/cups/filter/halvorn-pdf-raster /usr/bin/halvorn-preview /usr/share/ppd/halvorn/halv80.ppd \
  /usr/share/cups/ppd-updaters/halvorn.ppd-updater; do
  grep -qx "$file" "$work/files" || fail "not in the package: $file"
done
for filter in brontel dorvane halvorn-layout halvorn-pdf-raster; do
  mode=$(stat -c '%U:%G %a' "/usr/lib/cups/filter/$filter")
  [[ $mode == "root:root 755" ]] || fail "$filter is $mode, CUPS wants root:root 755"
done

echo "== printing through the upgraded queue"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$work/receipt.pdf" \
  "$source_dir/samples/receipt.ps"
# With the queue's own options: a beep at job start, no cut.
if print_job "$work/receipt.pdf"; then
  grep -q 'beep' "$work/decoded.txt" || fail "the queue's beeper option did not reach the printer"
  ! grep -q 'GS V' "$work/decoded.txt" || fail "the queue's no-cut option did not reach the printer"
fi
if print_job -o OP_CutterSel=1 "$work/receipt.pdf"; then
  grep -q 'GS V' "$work/decoded.txt" || fail "no cut"
fi

echo "== removing the package"
dpkg_private -r halvorn >/dev/null
installed=0
while read -r file; do
  [[ -d $file ]] && continue
  [[ -e $file || -L $file ]] && fail "left behind: $file"
done <"$work/files"
dpkg_private --purge halvorn >/dev/null 2>&1 || true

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
