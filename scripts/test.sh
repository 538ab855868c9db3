#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer + UBSan, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${CALDRIX_TEST_BUILD:-build/test}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/caldrix-ccache}
# Paths relative to the checkout, so clones in other folders reuse the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALDRIX_SANITIZE=ON -DCALDRIX_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
