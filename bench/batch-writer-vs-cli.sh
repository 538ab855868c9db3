#!/bin/sh
# The batch writer (1,000,000 checksum records, keyed, batches of 4,000) beside
# the command-line shells inserting the same rows into the same tables and
# indexes in one transaction: sqlite3 without a key, sqlcipher with the
# daemon's key settings (64,000 key iterations, HMAC) at the page size the
# writer's new main files have (4 KiB) and at that of earlier files (1 KiB).
# Runs alternate, each line with the 1-minute load average.
#   bench/batch-writer-vs-cli.sh <build folder> [rounds]
# BEFORE_BUILD=<build folder of an earlier tree> adds its writer to each round.
# Goals: writer >= 0.5x sqlite3 unkeyed, >= 0.9x sqlcipher keyed.
set -eu
build=${1:?build folder with bench/bench_backupset_db}
rounds=${2:-2}
bench="$build/bench/bench_backupset_db"
[ -x "$bench" ] || { echo "no $bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
if ! command -v sqlcipher >/dev/null; then
    if [ "$(id -u)" = 0 ]; then apt-get install -y -q sqlcipher >/dev/null; else sudo apt-get install -y -q sqlcipher >/dev/null; fi
fi

work=$(mktemp -d /tmp/cx-batch-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bench" --emit-sql="$work/rows.sql"
for pages in 4096 1024; do
    printf "PRAGMA key = '0a1b2c3d';\nPRAGMA cipher_page_size = %s;\nPRAGMA kdf_iter = 64000;\nPRAGMA cipher_use_hmac = ON;\n" \
        "$pages" > "$work/key$pages.sql"
    cat "$work/key$pages.sql" "$work/rows.sql" > "$work/keyed$pages.sql"
done
rows=$(grep -c '^INSERT INTO tvfile ' "$work/rows.sql")

load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
check() {  # tool, db, key file
    n=$( { [ -n "$3" ] && cat "$3"; echo "SELECT count(*) FROM tvfile;"; } | "$1" "$2" | tail -1)
    [ "$n" = "$rows" ] || { echo "$1 wrote $n rows of $rows" >&2; exit 1; }
}
cli() {  # name, tool, sql, key file
    rm -f "$work/cli.db" "$work/cli.db-wal" "$work/cli.db-shm" "$work/cli.db-journal"
    l=$(load); s=$(now)
    /usr/bin/time -f '%U %S' -o "$work/cpu" "$2" "$work/cli.db" < "$3" > /dev/null
    e=$(now)
    check "$2" "$work/cli.db" "$4"
    printf '%-22s %8.2f s  cpu %6.2f s  load %s\n' "$1" "$(echo "$e - $s" | bc)" "$(awk '{print $1 + $2}' "$work/cpu")" "$l"
}
writer() {  # name, benchmark[, binary]
    l=$(load)
    r=$("${3:-$bench}" --benchmark_filter="^$2/" --benchmark_format=csv 2>/dev/null | grep "^\"$2")
    t=$(echo "$r" | cut -d, -f3); c=$(echo "$r" | cut -d, -f4)
    [ -n "$t" ] || { echo "$2 failed" >&2; exit 1; }
    # cpu: the whole process's (the writer's threads), when the build measures it.
    printf '%-22s %8.2f s  cpu %6.2f s  load %s\n' "$1" "$(echo "$t / 1000" | bc -l)" "$(echo "$c / 1000" | bc -l)" "$l"
}

echo "rows: $rows"
i=0
while [ $i -lt "$rounds" ]; do
    cli "sqlite3 unkeyed" sqlite3 "$work/rows.sql" ""
    writer "writer typed" BM_BatchWriterTyped
    cli "sqlcipher keyed 4K" sqlcipher "$work/keyed4096.sql" "$work/key4096.sql"
    writer "writer dictionaries" BM_BatchWriter
    cli "sqlcipher keyed 1K" sqlcipher "$work/keyed1024.sql" "$work/key1024.sql"
    if [ -n "${BEFORE_BUILD:-}" ]; then writer "before: writer typed" BM_BatchWriterTyped "$BEFORE_BUILD/bench/bench_backupset_db"; fi
    i=$((i + 1))
done
