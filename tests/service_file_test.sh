#!/usr/bin/env bash
# The printer application's service file as systemd reads it: systemd-analyze
# verify on a copy whose ExecStart names the built program. Also checks the
# watchdog settings the program is written for. Skipped (77) without systemd.
set -euo pipefail
service=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
sed "s|^ExecStart=/usr/sbin/halvorn-printer-app |ExecStart=$program |" "$service" \
  >"$folder/halvorn-printer-app.service"
grep -q "^ExecStart=$program " "$folder/halvorn-printer-app.service" ||
  { echo "ExecStart does not name /usr/sbin/halvorn-printer-app"; exit 1; }
# The manual page is installed with the package, not in the build. A line
# systemd cannot parse is only a warning to it, and a failure here.
complaints=$(systemd-analyze verify --man=no "$folder/halvorn-printer-app.service" 2>&1) ||
  { echo "$complaints"; exit 1; }
[[ -z "$complaints" ]] || { echo "$complaints"; exit 1; }
for setting in Type=notify NotifyAccess=main WatchdogSec=10 Restart=always; do
  grep -qx "$setting" "$service" || { echo "missing: $setting"; exit 1; }
done
