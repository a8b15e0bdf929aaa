#!/usr/bin/env bash
# The directory scan at catalogue scale: POST /api/v1/storages/{id}/scan over a tree of N files on local disk
# (default 10,000; a tenth of them PNG images, the rest text, in 100 directories), timed from the client.
#   bench/scan.sh [--files N] [--reps N] [--skip-install]
# Each rep empties the catalogue and scans the whole tree again; then one scan of the unchanged tree (adds 0).
# Target: the first scan of 10,000 files under 5 s. Needs port 3000 free; stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=scan.sh
source "$root/bench/common.sh"
files=10000
reps=3
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/scan.sh [--files N] [--reps N] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[0-9]+$ && $reps =~ ^[1-9][0-9]*$ ]] || { echo "scan.sh: --files and --reps need numbers" >&2; exit 2; }

if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" curl
fi
port_in_use 3000 && { echo "scan.sh: port 3000 is in use" >&2; exit 1; }

build=$(build_velk "$root")

start_bench scan

# The tree: 100 directories of files/100 files each.
media=$work/media
png=$(printf '\x89PNG\r\n\x1a\n')
for d in $(seq -w 0 99); do
  mkdir -p "$media/d$d"
  for f in $(seq -w 0 $((files / 100 - 1))); do
    if [[ ${f: -1} == 0 ]]; then printf '%s image %s\n' "$png" "$f" >"$media/d$d/f$f.png"
    else printf 'text file %s of directory %s\n' "$f" "$d" >"$media/d$d/f$f.txt"; fi
  done
done
echo "tree: $(find "$media" -type f | wc -l) files in $media" >&2

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot "$@"; }
db_root -e "SET GLOBAL general_log = 0"

VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$work/db/password") \
  VELK_WATCH=0 VELK_STORAGE_ROOTS=$work VELK_SCAN_MAX=$((files + 1)) "$build/velk" >"$work/velk.out" 2>"$work/velk.err" &
velk_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/test && break
  sleep 0.1
done
curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$media/\"}" http://127.0.0.1:3000/api/v1/storages

scan() { curl -s -o "$work/reply" -w '%{time_total}' -X POST http://127.0.0.1:3000/api/v1/storages/1/scan; }
times=()
for rep in $(seq 1 "$reps"); do
  db_root velk -e "DELETE FROM files"
  t=$(scan)
  times+=("$t")
  echo "rep $rep: ${t} s  $(tr -d ' \n' <"$work/reply")" >&2
done
t_again=$(scan)
echo "unchanged tree: ${t_again} s  $(tr -d ' \n' <"$work/reply")" >&2
grep 'scan of storage' "$work/velk.err" | tail -1 >&2

median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
verdict=$(awk -v m="$median" -v n="$files" 'BEGIN { print (n >= 10000 && m < 5) ? "met" : (n < 10000 ? "n/a" : "not met") }')
printf 'scan of %d files: median %.3f s over %d reps (target < 5 s for 10,000: %s); unchanged tree %.3f s\n' \
  "$files" "$median" "$reps" "$verdict" "$t_again"
