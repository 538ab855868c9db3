#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need (Debian 12). Idempotent.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-websockets-dev qt6-httpserver-dev libqt6sql6-sqlite
  libsqlcipher-dev libsqlite3-dev
  zlib1g-dev libminizip-dev libssl-dev libplist-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb procps iproute2
  rsync
  inotify-tools
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
