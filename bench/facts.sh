#!/usr/bin/env bash
# The directory scan with media facts gathered behind it: POST /api/v1/storages/1/scan over N small files (default
# 10,000 in 100 directories), by the service without a decoder and with one that gives empty facts at once, so that
# what is measured is the gathering (queue, confined open, fstat, the table), not decoding.
#   bench/facts.sh [--files N] [--reps N] [--port P] [--skip-install]
# Targets: the scan's reply as fast with facts as without (within 10%); every record's facts in the table within
# files / (gathering threads x 200) seconds of the scan's start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=facts.sh
source "$root/bench/common.sh"
files=10000
reps=3
port=3919
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/facts.sh [--files N] [--reps N] [--port P] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[1-9][0-9]*$ && $reps =~ ^[1-9][0-9]*$ ]] || { echo "facts.sh: --files and --reps need numbers" >&2; exit 2; }
if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" curl
fi
require_tools curl
port_in_use "$port" && { echo "facts.sh: port $port is in use" >&2; exit 1; }

build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target velk_thumbnail_server >/dev/null
server=$build/bench/velk_thumbnail_server

start_bench facts

media=$work/media
for d in $(seq -w 0 99); do
  mkdir -p "$media/d$d"
  for f in $(seq -w 0 $((files / 100 - 1))); do printf 'image %s of directory %s\n' "$f" "$d" >"$media/d$d/f$f.jpg"; done
done
count=$(find "$media" -type f | wc -l)
printf 'x' >"$work/image"

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot "$@"; }
db_root -e "SET GLOBAL general_log = 0"

start_server() {  # start_server NO_DECODER
  VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk \
    VELK_DB_PASSWORD=$(cat "$work/db/password") VELK_WATCH=0 VELK_STORAGE_ROOTS=$work VELK_SCAN_MAX=$((files + 1)) \
    VELK_BENCH_IMAGE=$work/image VELK_BENCH_NO_DECODER=$1 "$server" "$port" >>"$work/velk.out" 2>>"$work/velk.err" &
  velk_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/api/v1/test" && return
    sleep 0.1
  done
  echo "facts.sh: the server did not answer" >&2
  exit 1
}
stop_server() {
  kill "$velk_pid"
  wait "$velk_pid" 2>/dev/null || true
  velk_pid=
}
now() { date +%s.%N; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

without=() with=() gathered=()
for mode in 1 0; do
  start_server "$mode"
  db_root velk -e "SELECT 1 FROM storages LIMIT 1" | grep -q 1 ||
    curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$media/\"}" "http://127.0.0.1:$port/api/v1/storages"
  for _ in $(seq "$reps"); do
    db_root velk -e "DELETE FROM files; DELETE FROM file_media"
    started=$(now)
    reply=$(curl -s -w ' %{time_total}' -X POST "http://127.0.0.1:$port/api/v1/storages/1/scan")
    [[ ${reply//[[:space:]]/} == *"\"added\":$count,"* ]] || { echo "facts.sh: scan gave $reply" >&2; exit 1; }
    if ((mode == 1)); then
      without+=("${reply##* }")
    else
      with+=("${reply##* }")
      until [[ $(db_root -N velk -e "SELECT COUNT(*) FROM file_media WHERE status = 'ready'") -ge $count ]]; do
        sleep 0.05
      done
      gathered+=("$(awk -v a="$started" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')")
    fi
  done
  stop_server
done
echo "facts.sh: scan replies without facts: ${without[*]} s; with: ${with[*]} s; gathered after: ${gathered[*]} s" >&2
threads=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
a=$(printf '%s\n' "${without[@]}" | median)
b=$(printf '%s\n' "${with[@]}" | median)
g=$(printf '%s\n' "${gathered[@]}" | median)
target=$(awk -v n="$count" -v t="$threads" 'BEGIN {printf "%.2f", n / (t * 200)}')
ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')
echo "| scenario | with facts | without | ratio (target) |"
echo "|---|---|---|---|"
echo "| scan of $count files, reply | $b s | $a s | $ratio (0.9 to 1.1): $(awk -v r="$ratio" 'BEGIN {print (r >= 0.9 && r <= 1.1) ? "met" : "not met"}') |"
echo "| every record's facts in the table, $threads threads | $g s after the scan began | - | target $target s: $(awk -v g="$g" -v t="$target" 'BEGIN {print (g <= t) ? "met" : "not met"}') |"
