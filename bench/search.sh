#!/usr/bin/env bash
# Search and the folder view at catalogue scale: N records (default 1,000,000) written straight into the database in
# bulk, so the name index is filled by its triggers as for any other writer; then
#   - GET /api/v1/files?q=sunset (one word, 20 hits) with 16 clients at once: target p50 <= 20 ms, p99 <= 100 ms;
#   - GET /api/v1/files?q=holiday&limit=20 (a word in an eighth of the names, first page of 20), for comparison;
#   - GET /api/v1/storages/1/folders?path=big/ (10,000 files below it, in 100 subfolders), one client: p50 <= 20 ms.
#   bench/search.sh [--records N] [--duration S] [--skip-install]
# Runs inside a network namespace of its own when it can (root), else needs port 3000 free; stops what it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=search.sh
source "$root/bench/common.sh"
original_args=("$@")
records=1000000
duration=10
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --records) records=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/search.sh [--records N] [--duration S] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $records =~ ^[0-9]+$ ]] && ((records >= 20000)) || { echo "search.sh: --records needs a number of at least 20000" >&2; exit 2; }
[[ $duration =~ ^[1-9][0-9]*$ ]] || { echo "search.sh: --duration needs a number of seconds" >&2; exit 2; }

if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" curl wrk
fi
if can_own_network VELK_SEARCH_OWN_NETWORK; then
  rerun_in_own_network VELK_SEARCH_OWN_NETWORK "$0" "${original_args[@]}" --skip-install
fi
require_tools wrk curl mariadb
port_in_use 3000 && { echo "search.sh: port 3000 is in use" >&2; exit 1; }

build=$(build_velk "$root")
start_bench search

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot "$@"; }
# The benchmark must not pay for the database tests' general log; the pieces table of a million names is about 1 GiB
# with its index, so the buffer pool gets room for it.
db_root -e "SET GLOBAL general_log = 0; SET GLOBAL innodb_buffer_pool_size = 2147483648"

VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$work/db/password") \
  "$build/velk" >"$work/velk.out" 2>"$work/velk.err" &
velk_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/test && break
  sleep 0.1
done
curl -sf -o /dev/null http://127.0.0.1:3000/api/v1/test || { echo "search.sh: velk did not start" >&2; cat "$work/velk.err" >&2; exit 1; }

# The catalogue: two storages; in the first, 10,000 files below big/ (100 subfolders of 100); the rest spread over
# 1,000 folders, named after an eighth of eight words each, with 20 "sunset" among them.
db_root velk -e "INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES
  (1, NOW(), NOW(), '/data/a/'), (2, NOW(), NOW(), '/data/b/')"
start=$(date +%s.%N)
batch=100000
for ((from = 1; from <= records; from += batch)); do
  to=$((from + batch - 1 < records ? from + batch - 1 : records))
  db_root velk -e "INSERT INTO files (id, created_at, updated_at, storage_id, relative_path, file_type)
    SELECT seq, NOW(), NOW(), 1 + (seq % 2) * (seq > 10000),
      IF(seq <= 10000, CONCAT('big/sub', LPAD(seq % 100, 2, '0'), '/IMG_', LPAD(seq, 7, '0'), '.jpg'),
         CONCAT('dir', seq % 1000, '/IMG_', LPAD(seq, 7, '0'), '_',
                IF(seq % 49999 = 7 AND seq <= 20 * 49999 + 7, 'sunset',
                   ELT(1 + seq % 8, 'holiday', 'beach', 'family', 'party', 'garden', 'city', 'snow', 'forest')),
                '.jpg')), 1
    FROM seq_${from}_to_${to}"
done
fill_s=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
db_root velk -e "ANALYZE TABLE files, file_name_grams" >/dev/null
pieces=$(db_root -N velk -e "SELECT COUNT(*) FROM file_name_grams")
echo "catalogue: $records records written in ${fill_s} s (with the triggers), $pieces name pieces" >&2

check() {
  local got
  got=$(curl -s "http://127.0.0.1:3000$1" | { grep -o '"RelativePath"' || true; } | wc -l)
  echo "$1: $got records" >&2
}
hits=$(curl -s "http://127.0.0.1:3000/api/v1/files?q=sunset" | { grep -o '"RelativePath"' || true; } | wc -l)
echo "q=sunset: $hits hits" >&2
check "/api/v1/files?q=holiday&limit=20"
folders=$(curl -s "http://127.0.0.1:3000/api/v1/storages/1/folders?path=big/" | { grep -o '"Files": *100' || true; } | wc -l)
echo "folders of big/: $folders with 100 files each" >&2
echo "plan of q=sunset:" >&2
db_root velk -e "EXPLAIN SELECT * FROM files WHERE deleted_at IS NULL AND ((\`id\` IN (SELECT \`g0\`.\`file_id\`
  FROM \`file_name_grams\` \`g0\` JOIN \`file_name_grams\` \`g1\` ON \`g1\`.\`file_id\` = \`g0\`.\`file_id\`
  AND \`g1\`.\`gram\` = 'set' WHERE \`g0\`.\`gram\` = 'sun')
  AND SUBSTRING_INDEX(relative_path, '/', -1) LIKE '%sunset%' ESCAPE '!'))" >&2
echo "plan of the folders of big/:" >&2
db_root velk -e "EXPLAIN SELECT CAST(SUBSTRING_INDEX(SUBSTRING(relative_path, 5), '/', 1) AS BINARY), updated_at
  FROM files WHERE deleted_at IS NULL AND storage_id = 1 AND relative_path LIKE 'big/%' ESCAPE '!'" >&2

# run URL CONNECTIONS: prints "p50_ms p99_ms req/s errors" of a wrk run.
run() {
  local out
  out=$(wrk -t"$(($2 < 4 ? $2 : 4))" -c"$2" -d"${duration}s" --timeout 10s -s "$root/bench/report.lua" "$1" | grep BENCH-RESULT)
  echo "$1: $out" >&2
  awk -v line="$out" 'BEGIN {
    n = split(line, kv, " ")
    for (i = 2; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    errors = v["connect_errors"] + v["read_errors"] + v["write_errors"] + v["status_errors"] + v["timeouts"]
    printf "%.2f %.2f %.0f %d\n", v["p50_us"] / 1000, v["p99_us"] / 1000, v["requests"] / (v["duration_us"] / 1e6), errors
  }'
}
verdict() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { print (a <= b && c <= d) ? "met" : "not met" }'; }

read -r s50 s99 srate serr < <(run "http://127.0.0.1:3000/api/v1/files?q=sunset" 16)
read -r h50 h99 hrate herr < <(run "http://127.0.0.1:3000/api/v1/files?q=holiday&limit=20" 16)
read -r f50 f99 frate ferr < <(run "http://127.0.0.1:3000/api/v1/storages/1/folders?path=big/" 1)
printf 'search q=sunset (%d hits of %d records), 16 clients: p50 %s ms, p99 %s ms, %s req/s, %s errors (target p50 <= 20, p99 <= 100: %s)\n' \
  "$hits" "$records" "$s50" "$s99" "$srate" "$serr" "$(verdict "$s50" 20 "$s99" 100)"
printf 'search q=holiday&limit=20 (first page), 16 clients: p50 %s ms, p99 %s ms, %s req/s, %s errors\n' \
  "$h50" "$h99" "$hrate" "$herr"
printf 'folders of a 10,000-file folder, 1 client: p50 %s ms, p99 %s ms, %s req/s, %s errors (target p50 <= 20: %s)\n' \
  "$f50" "$f99" "$frate" "$ferr" "$(verdict "$f50" 20 0 0)"
# Requests that were not answered 200, from velk's request log, and the last lines of its error output.
others=$(grep -E '^\[velk\] [^|]+\| [0-9]{3} \|' "$work/velk.out" | grep -v -c '| 200 |' || true)
if ((others > 0)); then
  echo "$others replies other than 200, the first of them:" >&2
  grep -E '^\[velk\] [^|]+\| [0-9]{3} \|' "$work/velk.out" | grep -v '| 200 |' | head -5 >&2
  tail -5 "$work/velk.err" >&2
fi
