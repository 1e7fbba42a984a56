#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12, from Debian's archive only.
# Needs root (apt-get); as another user it uses sudo when there is one.
# With the argument "packaging" it also installs what building and checking the Debian
# package needs (scripts/package.sh, scripts/test-package.sh); with "benchmark" what
# scripts/benchmark.sh needs besides (GNU time; Node.js and npm for its peer, unless a node and
# an npm are on PATH already); with other arguments it installs those packages instead
# (scripts/fuzz.sh asks for its compiler so).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libpng-dev
  chromium chromium-headless-shell libnss3-tools libssl-dev openssl fonts-dejavu-core
  iproute2 procps util-linux
  prometheus prometheus-node-exporter monitoring-plugins-basic icinga2 curl
)
if [ "${1:-}" = packaging ]; then
  packages+=(build-essential debhelper dpkg-dev fakeroot lintian mandoc systemd)
elif [ "${1:-}" = benchmark ]; then
  packages+=(time)
  # Another source's nodejs package may hold npm itself (and conflict with Debian's).
  command -v node > /dev/null && command -v npm > /dev/null || packages+=(nodejs npm)
elif [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "Not root and no sudo: install these packages as root, then run this again: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
