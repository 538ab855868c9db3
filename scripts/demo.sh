#!/usr/bin/env bash
# Runs the main job in a sandbox: builds an optimised tree, then backs a sample
# tree up through the daemon to the stand-in server and restores it
# (docs/demo.md). Exits non-zero when a restored file differs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${CALDRIX_DEMO_BUILD:-build/release}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/caldrix-ccache}
# Paths relative to the checkout, so clones in other folders reuse the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALDRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target CaldrixDaemon cx-transfer-utility caldrix-demo
echo "built $BUILD/bin/CaldrixDaemon"

# The daemon is a root service: the sandboxed run needs root (it touches
# nothing outside its temporary folder).
DEMO=("$BUILD/tools/caldrix-demo")
[ -n "${CALDRIX_KEEP_SANDBOX:-}" ] && DEMO=(env CALDRIX_KEEP_SANDBOX=1 "${DEMO[@]}")
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "The demo runs the daemon, which needs root: run this script as root." >&2
    exit 1
  fi
  exec sudo "${DEMO[@]}"
fi
exec "${DEMO[@]}"
