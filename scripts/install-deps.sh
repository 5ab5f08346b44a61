#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the sample job need,
# when they are missing. Needs root for apt-get; says what is missing otherwise.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcups2-dev libgtest-dev libpng-dev libjpeg-dev libfreetype-dev libfontconfig-dev libpoppler-cpp-dev
  # poppler's renderer itself, kept for every band of a page
  libpoppler-private-dev
  # The fonts text prints in
  fonts-dejavu-core fonts-wqy-microhei fonts-symbola
  cups cups-client cups-ppdc cups-filters ghostscript poppler-utils
  clang valgrind
  # The Debian package and its test
  dpkg-dev file lintian python3
  # The printer application, and its web page in a headless browser
  libpappl-dev cups-ipp-utils chromium chromium-driver python3-selenium
  # Its rights policy (PAM), device listing (Avahi), and the network tests
  libpam0g-dev libavahi-client-dev iproute2
  # Its discovery test: a private D-Bus and Avahi, browsed by an mDNS library
  dbus avahi-daemon python3-zeroconf util-linux
  # systemd-analyze, for the test of the service file
  systemd
  # Documents printed from a real word processor (the -nogui build cannot
  # print: its core has no libcups)
  libreoffice-writer
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
