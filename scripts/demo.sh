#!/usr/bin/env bash
# Runs the main job in a sandbox: builds an optimised tree and starts the daemon
# against a temporary root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${CALDRIX_DEMO_BUILD:-build/release}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/caldrix-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALDRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target CaldrixDaemon caldrix-demo
echo "built $BUILD/bin/CaldrixDaemon"

# The daemon is a root service: the sandboxed run needs root (it touches
# nothing outside its temporary folder).
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$BUILD/tools/caldrix-demo"
fi
exec "$BUILD/tools/caldrix-demo"
