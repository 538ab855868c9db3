#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer + UBSan and runs every
# test, then builds with ThreadSanitizer and runs the concurrent tests again.
# Arguments go to both ctest runs (e.g. -R, -E). Exits non-zero when either run
# fails. CALDRIX_SKIP_TSAN=1 leaves the second run out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
SRC=$PWD
BUILD=${CALDRIX_TEST_BUILD:-build/test}
TSAN_BUILD=${CALDRIX_TSAN_BUILD:-build/tsan}
JOBS=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/caldrix-ccache}
# Paths relative to the checkout, so clones in other folders reuse the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# The tests that run threads against each other: operations, the walk, the
# backup-set database and the whole daemon.
TSAN_LABELS='^(daemon_operations|daemon_enumeration|daemon_backupsetdb|e2e)$'
# Every concurrent test runs under ThreadSanitizer; nothing is kept out. The
# shutdown stress test ends the daemon 10 times there instead of 50 (each
# round takes about 12 s under the sanitizer, so 50 would add 10 minutes).
TSAN_STRESS_ROUNDS=${CALDRIX_STRESS_ROUNDS:-10}
TSAN_TARGETS='^t_(daemon_operations|daemon_enumeration|daemon_backupsetdb|e2e)_'

elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

status=0
start=$(date +%s)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALDRIX_SANITIZE=ON -DCALDRIX_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
echo "== AddressSanitizer + UBSan build: $(elapsed "$start")"
start=$(date +%s)
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cd "$BUILD"
  ctest --output-on-failure -j "$JOBS" --timeout 900 "$@"
) || status=1
echo "== AddressSanitizer + UBSan tests: $(elapsed "$start")"

# The Debian package: built, holding the daemon and its unit, none of the stand-ins.
# (Each step checks itself: errexit does not apply inside a tested subshell.)
(
  cd "$BUILD" || exit 1
  rm -f caldrix_*.deb
  cpack -G DEB >/dev/null || exit 1
  contents=$(dpkg-deb -c caldrix_*.deb) || exit 1
  grep -q '/bin/CaldrixDaemon$' <<<"$contents" || exit 1
  grep -q '/bin/CaldrixThumbnailMaker$' <<<"$contents" || exit 1
  grep -q '/caldrix-daemon.service$' <<<"$contents" || exit 1
  if grep -Eq 'maker-server|transfer-utility|/t_' <<<"$contents"; then exit 1; fi
  if command -v systemd-analyze >/dev/null; then
    unit=$(mktemp -d)
    dpkg-deb -x caldrix_*.deb "$unit" || exit 1
    # Checked with the built daemon in place of the installed one.
    sed "s#^ExecStart=.*#ExecStart=$PWD/bin/CaldrixDaemon#" "$(find "$unit" -name caldrix-daemon.service)" > "$unit/caldrix-daemon.service"
    systemd-analyze verify "$unit/caldrix-daemon.service" || exit 1
    rm -rf "$unit"
  fi
  rm -f caldrix_*.deb
) || { echo "== Debian package check failed"; status=1; }

if [ "${CALDRIX_SKIP_TSAN:-0}" != 1 ]; then
  start=$(date +%s)
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALDRIX_TSAN=ON -DCALDRIX_BUILD_TESTS=ON >/dev/null
  # Only what the chosen tests need: their programs and the programs they start.
  mapfile -t targets < <(ninja -C "$TSAN_BUILD" -t targets all | sed -n 's/^\(t_[a-z0-9_]*\): phony$/\1/p' |
                          grep -E "$TSAN_TARGETS" | grep -v '_autogen')
  cmake --build "$TSAN_BUILD" -j "$JOBS" --target CaldrixDaemon cx-transfer-utility maker-server "${targets[@]}"
  echo "== ThreadSanitizer build: $(elapsed "$start")"
  start=$(date +%s)
  (
    # The daemon also runs as other users in the tests: the suppressions go
    # where every user can read them (a checkout may sit in a 0700 folder).
    supp=$(mktemp /tmp/caldrix-tsan-XXXXXX.supp)
    cp "$SRC/tests/tsan.supp" "$supp" && chmod 0644 "$supp"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$supp}
    export CALDRIX_STRESS_ROUNDS=$TSAN_STRESS_ROUNDS
    cd "$TSAN_BUILD"
    ctest --output-on-failure -j "$JOBS" --timeout 900 -L "$TSAN_LABELS" "$@"
    rc=$?
    rm -f "$supp"
    exit $rc
  ) || status=1
  echo "== ThreadSanitizer tests: $(elapsed "$start")"
fi
exit $status
