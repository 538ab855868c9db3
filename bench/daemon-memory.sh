#!/usr/bin/env bash
# Memory of one online backup of many small files through the daemon, beside
# restic on the same tree: installs what the benchmark needs, builds the
# optimised benchmark build (build/bench) and runs bench_daemon_memory twice,
# first with the defaults a user has (no pacing plist), then with the walk and
# database-road pauses set to 0. Each run checks the backup's counts (every
# file sent, none in sync, none failed).
# Each run prints its table; the RSS samples (every 100 ms) and the program's
# output are kept in the output folder. Run as root from anywhere in the tree.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/daemon-memory.sh [options]
  --files=N        files in the tree (default 100000)
  --only=LIST      comma list of paced,unpaced (default both, in that order)
  --out=DIR        where outputs and samples go (default /tmp/cx-daemon-memory)
  --build-dir=DIR  the benchmark build (default build/bench in the tree)
  --no-build       use the existing build
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
files=100000 only="paced,unpaced" out=/tmp/cx-daemon-memory build=1 bench_build="$repo/build/bench"
for a in "$@"; do
    case "$a" in
    --files=*) files=${a#*=} ;;
    --only=*) only=${a#*=} ;;
    --out=*) out=${a#*=} ;;
    --build-dir=*) bench_build=${a#*=} ;;
    --no-build) build=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $a" >&2; usage >&2; exit 2 ;;
    esac
done
[[ "$files" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $files" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root: the daemon runs as root only" >&2; exit 2; }

# Install step of the benchmarks: the build's packages, restic and GNU time.
bash "$repo/scripts/install-deps.sh"
missing=()
for p in restic time; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$build" = 1 ]; then
    cmake -S "$repo" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCALDRIX_BUILD_TESTS=OFF -DCALDRIX_BUILD_BENCH=ON >/dev/null
    cmake --build "$bench_build" --target bench_daemon_memory
fi
program="$bench_build/bench/bench_daemon_memory"
[ -x "$program" ] || { echo "not built: $program" >&2; exit 2; }

mkdir -p "$out"
{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) RAM, $(uname -sr)"
    echo "cpu: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "tree filesystem: $(df -T /tmp | awk 'NR == 2 {print $2 " on " $1}')"
    echo "restic: $(restic version)"
    echo "commit: $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD || echo ' (with local changes)')"
} | tee "$out/machine.txt"

for mode in paced unpaced; do
    [[ ",$only," == *",$mode,"* ]] || continue
    echo
    echo "== $mode: $([ $mode = paced ] && echo 'no pacing plist, the defaults' || echo 'pacing plist, pauses 0')" \
         "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
    env_mode=()
    [ $mode = paced ] && env_mode=(CX_BENCH_PACED=1)
    env "${env_mode[@]}" CX_BENCH_FILES="$files" CX_BENCH_SAMPLES="$out/$mode-samples.tsv" \
        "$program" 2>&1 | tee "$out/$mode.txt"
    echo "(load average at the end $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$out/$mode.txt"
done
echo
echo "outputs and samples: $out"
