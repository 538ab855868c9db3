#!/usr/bin/env bash
# Whole-process benchmarks of the stand-in transfer utility beside the usual local
# tools on the same trees:
#   transfer: backup and restore of many small files and of one large file,
#             beside `rsync -a` and `cp -a` (files/s, MB/s); unchanged reruns of the
#             small-file backup (the whole list, and a list of 1,000 files as the
#             daemon sends them) beside a second `rsync -a` of the unchanged tree;
#   listing:  one folder with many entries, beside `ls -f` (entries/s);
#   search:   a key over many stored files, beside `find -name` (entries/s).
# Everything happens in one temporary folder under /tmp, removed at the end; the
# stand-in's server is a state root inside it. Times are wall-clock medians over
# repeated runs with a warm page cache.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: run-benchmarks.sh [options]
  --quick                 small sizes, one run of each (a smoke test of the script)
  --utility=PATH          the stand-in executable (default: build/bench-standin/bin/cx-transfer-utility)
  --small-files=N         small files in the transfer tree (default 10000)
  --small-size=BYTES      largest small file; sizes spread over 1..BYTES (default 8192)
  --big-mib=N             size of the large file in MiB (default 1024)
  --list-entries=N        entries of the listed folder (default 100000)
  --search-files=N        stored files the search runs over (default 1000000)
  --runs=N                timed repetitions of each command (default 3)
  --only=LIST             comma list of transfer,listing,search (default all)
  --keep                  keep the temporary folder (its path is printed)
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
utility="$repo/build/bench-standin/bin/cx-transfer-utility"
small_files=10000 small_size=8192 big_mib=1024 list_entries=100000 search_files=1000000 runs=3
only="transfer,listing,search" keep=0
for a in "$@"; do
    case "$a" in
    --quick) small_files=1000 big_mib=16 list_entries=2000 search_files=20000 runs=1 ;;
    --utility=*) utility=${a#*=} ;;
    --small-files=*) small_files=${a#*=} ;;
    --small-size=*) small_size=${a#*=} ;;
    --big-mib=*) big_mib=${a#*=} ;;
    --list-entries=*) list_entries=${a#*=} ;;
    --search-files=*) search_files=${a#*=} ;;
    --runs=*) runs=${a#*=} ;;
    --only=*) only=${a#*=} ;;
    --keep) keep=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $a" >&2; usage >&2; exit 2 ;;
    esac
done
for n in "$small_files" "$small_size" "$big_mib" "$list_entries" "$search_files" "$runs"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
[ -x "$utility" ] || { echo "stand-in not found: $utility (build target cx-transfer-utility)" >&2; exit 2; }
for t in rsync cp ls find python3; do
    command -v "$t" >/dev/null || { echo "missing tool: $t (scripts/install-deps.sh)" >&2; exit 2; }
done
wants() { [[ ",$only," == *",$1,"* ]]; }

work=$(mktemp -d /tmp/cx-standin-bench-XXXXXX)
cleanup() {
    if [ "$keep" = 1 ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

host=cxzeb.standin.test
printf 'bench-secret' >"$work/pw"
chmod 600 "$work/pw"

# A fresh server state root with account "bench" and a configuration naming it.
new_state() {
    local root=$1
    rm -rf "$root"
    "$utility" admin init --state-root="$root" >/dev/null
    "$utility" admin add-account --state-root="$root" --user=bench --password-file="$work/pw" >/dev/null
    printf 'state_root=%s\n' "$root" >"$root.conf"
}

# The stand-in against a state root, with an empty environment as the pipeline starts it;
# output and error go to files like the system's own runs. Sets the array SI.
si() {
    SI=(env -i CX_STANDIN_CONF="$1.conf" "$utility" --password-file="$work/pw" --xml-output
        --o="$work/out.txt" --e="$work/err.txt")
}
standin() {
    si "$1"
    shift
    "${SI[@]}" "$@"
}

# timeit NAME SETUP-FN CMD...: runs SETUP-FN (untimed) then CMD, $runs times; records the
# median wall time in seconds (bash's clock) and the largest resident size (/usr/bin/time).
declare -A T RSS
timeit() {
    local name=$1 setup=$2
    shift 2
    local times=() rss=0 i t0 t1
    for ((i = 0; i < runs; i++)); do
        [ "$setup" = - ] || "$setup"
        t0=$EPOCHREALTIME
        if ! /usr/bin/time -f '%M' -o "$work/rss" "$@"; then
            echo "FAILED: $name: $*" >&2
            [ -s "$work/err.txt" ] && head -5 "$work/err.txt" >&2
            exit 1
        fi
        t1=$EPOCHREALTIME
        times+=("$(python3 -c "print(f'{$t1 - $t0:.6f}')")")
        local r
        r=$(tail -1 "$work/rss")
        ((r > rss)) && rss=$r
    done
    T[$name]=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    RSS[$name]=$rss
    printf '  %-34s %10.3f s  (runs: %s; max RSS %d KiB)\n' "$name" "${T[$name]}" "${times[*]}" "$rss" >&2
}

# Standin run finished cleanly: exit 0 was checked by timeit; no error line either.
no_errors() {
    if [ -s "$work/err.txt" ]; then
        echo "stand-in reported errors in $1:" >&2
        head -5 "$work/err.txt" >&2
        exit 1
    fi
}

rate() { python3 -c "r = $1 / $2; print(f'{r:,.0f}' if r >= 10 else f'{r:.2f}')"; }
mbs() { python3 -c "print(f'{$1 / $2 / 1e6:,.1f}' if $1 > 0 else '')"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
pass() { python3 -c "print('pass' if $1 >= $2 else 'FAIL')"; }

# Each section's table goes to stdout as soon as it is done.
line() { printf '%s\n' "$1"; }

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo) RAM," \
    "/tmp on $(df -T /tmp | awk 'NR==2 {print $2 " (" $1 ")"}'); rsync $(rsync --version | awk 'NR==1 {print $3}')" >&2
echo "work folder: $work; runs per command: $runs" >&2

# ------------------------------------------------------------------ transfer
if wants transfer; then
    echo "transfer: building the trees ($small_files small files, one ${big_mib} MiB file)" >&2
    python3 - "$work/small" "$small_files" "$small_size" <<'EOF'
import os, random, sys
root, n, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
per = 100
for i in range(n):
    d = os.path.join(root, f"dir {i // per:04d}", "sub & more" if i % 3 == 0 else "")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file {i:06d}.dat"), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1, top)))
EOF
    mkdir -p "$work/big"
    head -c "$((big_mib * 1048576))" /dev/urandom >"$work/big/large file.bin"
    small_bytes=$(find "$work/small" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
    big_bytes=$((big_mib * 1048576))
    (cd "$work/small" && find . -type f -printf '%P\n') >"$work/small.list"
    (cd "$work/big" && find . -type f -printf '%P\n') >"$work/big.list"

    for set in small big; do
        src="$work/$set" list="$work/$set.list" state="$work/state-$set"
        fresh_state() { new_state "$state"; }
        clear_dst() { rm -rf "$work/dst"; }
        echo "transfer ($set):" >&2
        si "$state"
        timeit "$set backup stand-in" fresh_state \
            "${SI[@]}" --files-from="$list" "$src" "bench@$host::home/bench"
        no_errors "$set backup"
        if [ $set = small ]; then
            # Unchanged reruns: the whole list, and a list of 1,000 as the daemon sends them.
            head -1000 "$list" >"$work/small-1000.list"
            timeit "small unchanged stand-in" - "${SI[@]}" --files-from="$list" "$src" "bench@$host::home/bench"
            no_errors "small unchanged"
            got=$(grep -c 'trf_type="FILE IN SYNC"' "$work/out.txt")
            [ "$got" = "$small_files" ] || { echo "unchanged run: $got of $small_files in sync" >&2; exit 1; }
            timeit "small unchanged-1000 stand-in" - \
                "${SI[@]}" --files-from="$work/small-1000.list" "$src" "bench@$host::home/bench"
            no_errors "small unchanged-1000"
        fi
        timeit "$set restore stand-in" clear_dst \
            "${SI[@]}" --files-from="$list" "bench@$host::home/bench" "$work/dst"
        no_errors "$set restore"
        diff -r "$src" "$work/dst" >/dev/null || { echo "stand-in restore differs from the source ($set)" >&2; exit 1; }
        rm -rf "$work/dst"
        clear_backup() { rm -rf "$work/backup"; }
        timeit "$set backup rsync -a" clear_backup rsync -a "$src/" "$work/backup/"
        if [ $set = small ]; then
            timeit "small unchanged rsync -a" - rsync -a "$src/" "$work/backup/"
            timeit "small unchanged-1000 rsync -a" - rsync -a --files-from="$work/small-1000.list" "$src/" "$work/backup/"
        fi
        timeit "$set restore rsync -a" clear_dst rsync -a "$work/backup/" "$work/dst/"
        timeit "$set backup cp -a" clear_backup cp -a "$src" "$work/backup"
        timeit "$set restore cp -a" clear_dst cp -a "$work/backup" "$work/dst"
        rm -rf "$work/backup" "$work/dst" "$state" "$state.conf"
    done

    line "Transfer, small files: $small_files files, $small_bytes bytes in $((small_files / 100 + 1)) folders"
    line "Transfer, large file: one file of $big_bytes bytes"
    line ""
    line "| Set | Operation | Tool | Median s | files/s | MB/s | Stand-in vs rsync | Goal >= 0.50 |"
    line "|---|---|---|---|---|---|---|---|"
    for set in small big; do
        if [ $set = small ]; then n=$small_files b=$small_bytes; else n=1 b=$big_bytes; fi
        ops="backup restore"
        [ $set = small ] && ops="backup unchanged unchanged-1000 restore"
        for op in $ops; do
            for tool in stand-in "rsync -a" "cp -a"; do
                [ -n "${T["$set $op $tool"]+x}" ] || continue
                n_op=$n b_op=$b
                if [ "$op" = unchanged-1000 ]; then n_op=1000; fi
                if [ "${op%%-*}" = unchanged ]; then b_op=0; fi
                t=${T["$set $op $tool"]}
                if [ "$tool" = stand-in ]; then
                    r=$(ratio "${T["$set $op rsync -a"]}" "$t")
                    g=$(pass "$r" 0.5)
                else
                    r="" g=""
                fi
                line "| $set | $op | $tool | $t | $(rate "$n_op" "$t") | $(mbs "$b_op" "$t") | $r | $g |"
            done
        done
    done
    line ""
fi

# ------------------------------------------------------------------ listing
if wants listing; then
    echo "listing: storing a folder of $list_entries entries" >&2
    mkdir -p "$work/flat/folder"
    python3 - "$work/flat/folder" "$list_entries" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(root, f"entry-{i:07d}.txt"), "wb") as f:
        f.write(b"%d\n" % i)
EOF
    (cd "$work/flat" && find . -type f -printf '%P\n') >"$work/flat.list"
    new_state "$work/state-flat"
    t0=$EPOCHREALTIME
    standin "$work/state-flat" --files-from="$work/flat.list" "$work/flat" "bench@$host::home/bench"
    no_errors "listing set-up"
    t1=$EPOCHREALTIME
    fill_list=$(python3 -c "print(f'{$t1 - $t0:.1f}')")
    echo "  stored in $fill_list s" >&2
    echo "listing:" >&2
    si "$work/state-flat"
    timeit "listing stand-in" - "${SI[@]}" --auth-list "bench@$host::home/bench/folder"
    no_errors "listing"
    got=$(grep -c '^<item restype="F"' "$work/out.txt")
    [ "$got" = "$list_entries" ] || { echo "listing gave $got entries, not $list_entries" >&2; exit 1; }
    timeit "listing ls -f" - sh -c 'ls -f "$1" >"$2"' sh "$work/flat/folder" "$work/ls.txt"
    line "Listing: one folder of $list_entries files (stored through the stand-in in $fill_list s, one run)"
    line ""
    line "| Tool | Median s | entries/s | Stand-in vs ls -f |"
    line "|---|---|---|---|"
    line "| stand-in --auth-list | ${T[listing stand-in]} | $(rate "$list_entries" "${T[listing stand-in]}") | $(ratio "${T[listing ls -f]}" "${T[listing stand-in]}") |"
    line "| ls -f | ${T[listing ls -f]} | $(rate "$list_entries" "${T[listing ls -f]}") | |"
    line ""
    rm -rf "$work/flat" "$work/state-flat" "$work/state-flat.conf"
fi

# ------------------------------------------------------------------ search
if wants search; then
    per=1000
    echo "search: storing $search_files files in folders of $per" >&2
    python3 - "$work/many" "$search_files" "$per" <<'EOF'
import os, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "data", f"d{i // per:05d}")
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    os.close(os.open(os.path.join(d, f"f{i:07d}.log"), os.O_CREAT | os.O_WRONLY, 0o644))
EOF
    (cd "$work/many" && find . -type f -printf '%P\n') >"$work/many.list"
    new_state "$work/state-many"
    t0=$EPOCHREALTIME
    standin "$work/state-many" --files-from="$work/many.list" "$work/many" "bench@$host::home/bench"
    no_errors "search set-up"
    t1=$EPOCHREALTIME
    fill_search=$(python3 -c "print(f'{$t1 - $t0:.1f}')")
    echo "  stored in $fill_search s" >&2
    # Names end in a digit 0-9 before ".log": the key finds every tenth file.
    key='*7.log'
    expect=$(grep -c '7\.log$' "$work/many.list")
    echo "search:" >&2
    si "$work/state-many"
    timeit "search stand-in" - "${SI[@]}" --search --case "bench@$host::home/bench/data/$key"
    no_errors "search"
    got=$(grep -c 'restype="F"' "$work/out.txt")
    [ "$got" = "$expect" ] || { echo "search gave $got hits, not $expect" >&2; exit 1; }
    timeit "search find -name" - sh -c 'find "$1" -name "$2" >"$3"' sh "$work/many/data" "$key" "$work/find.txt"
    [ "$(wc -l <"$work/find.txt")" = "$expect" ] || { echo "find gave another count" >&2; exit 1; }
    line "Search: key \`$key\` over $search_files stored files in folders of $per ($expect hits; stored through the stand-in in $fill_search s, one run)"
    line ""
    line "| Tool | Median s | entries searched/s | hits/s | Stand-in vs find |"
    line "|---|---|---|---|---|"
    line "| stand-in --search | ${T[search stand-in]} | $(rate "$search_files" "${T[search stand-in]}") | $(rate "$expect" "${T[search stand-in]}") | $(ratio "${T[search find -name]}" "${T[search stand-in]}") |"
    line "| find -name | ${T[search find -name]} | $(rate "$search_files" "${T[search find -name]}") | $(rate "$expect" "${T[search find -name]}") | |"
    line ""
    rm -rf "$work/many" "$work/state-many" "$work/state-many.conf"
fi

