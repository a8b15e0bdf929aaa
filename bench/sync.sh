#!/usr/bin/env bash
# The scan as a sync at catalogue scale: POST /api/v1/storages/{id}/scan over a tree of N small files on local disk
# (default 100,000: 10 groups of 100 directories of N/1000 files, a tenth of them PNG images, the rest text), timed
# from the client.
#   bench/sync.sh [--files N] [--reps N] [--jobs N] [--skip-install]
# First sync: each rep empties the catalogue and syncs the whole tree. Resync: the unchanged tree, each rep. Then one
# group (a tenth of the tree) is renamed and synced once: every file below it is one move.
# Targets: first sync >= 20,000 files/s, resync >= 200,000 files/s. As root it runs in a network namespace of its
# own (port 3000 there is its own); otherwise it needs port 3000 free. Stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=sync.sh
source "$root/bench/common.sh"
files=100000
reps=3
jobs=4
install=1
args=("$@")
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/sync.sh [--files N] [--reps N] [--jobs N] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[0-9]+$ && $files -ge 1000 && $reps =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]] ||
  { echo "sync.sh: --files (at least 1000), --reps and --jobs need numbers" >&2; exit 2; }

if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" curl
fi
# Built before the namespace: the build may need the network (a package, a fetch), the run does not.
build=$(build_velk "$root" "$jobs")
if can_own_network VELK_SYNC_BENCH_NETNS; then rerun_in_own_network VELK_SYNC_BENCH_NETNS "$0" "${args[@]}" --skip-install; fi
port_in_use 3000 && { echo "sync.sh: port 3000 is in use" >&2; exit 1; }

start_bench sync

media=$work/media
png=$(printf '\x89PNG\r\n\x1a\n')
per_dir=$((files / 1000))
for g in $(seq 0 9); do
  for d in $(seq -w 0 99); do
    dir=$media/g$g/d$d
    mkdir -p "$dir"
    for f in $(seq -w 0 $((per_dir - 1))); do
      if [[ ${f: -1} == 0 ]]; then printf '%s image %s\n' "$png" "$f" >"$dir/f$f.png"
      else printf 'text file %s of directory %s\n' "$f" "$d" >"$dir/f$f.txt"; fi
    done
  done
done
total=$(find "$media" -type f | wc -l)
echo "tree: $total files in $media" >&2

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot "$@"; }
db_root -e "SET GLOBAL general_log = 0"

VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$work/db/password") \
  VELK_WATCH=0 VELK_STORAGE_ROOTS=$work VELK_SCAN_MAX=$((total + 1)) "$build/velk" >"$work/velk.out" 2>"$work/velk.err" &
velk_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/test && break
  sleep 0.1
done
curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$media/\"}" http://127.0.0.1:3000/api/v1/storages

# A refused scan (409 while another runs, 503) would time nothing: stop there.
scan() {
  local out
  out=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' -X POST http://127.0.0.1:3000/api/v1/storages/1/scan)
  [ "${out%% *}" = 200 ] || { echo "sync.sh: the scan answered ${out%% *}: $(tr -d '\n' <"$work/reply")" >&2; exit 1; }
  echo "${out#* }"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", n / t }'; }
verdict() { awk -v r="$1" -v want="$2" 'BEGIN { print (r >= want) ? "met" : "not met" }'; }

first=()
for rep in $(seq 1 "$reps"); do
  db_root velk -e "DELETE FROM files; DELETE FROM file_states; DELETE FROM storage_states"
  t=$(scan)
  first+=("$t")
  echo "first sync, rep $rep: ${t} s  $(tr -d ' \n' <"$work/reply")" >&2
done
again=()
for rep in $(seq 1 "$reps"); do
  t=$(scan)
  again+=("$t")
  echo "resync, rep $rep: ${t} s  $(tr -d ' \n' <"$work/reply")" >&2
done
mv "$media/g0" "$media/renamed-g0"
t_move=$(scan)
echo "after renaming g0: ${t_move} s  $(tr -d ' \n' <"$work/reply")" >&2
grep 'scan of storage' "$work/velk.err" | tail -1 >&2

m_first=$(median "${first[@]}")
m_again=$(median "${again[@]}")
r_first=$(rate "$total" "$m_first")
r_again=$(rate "$total" "$m_again")
printf 'first sync of %d files: median %.3f s over %d reps = %d files/s (target >= 20,000 files/s: %s)\n' \
  "$total" "$m_first" "$reps" "$r_first" "$(verdict "$r_first" 20000)"
printf 'resync of the unchanged tree: median %.3f s over %d reps = %d files/s (target >= 200,000 files/s: %s)\n' \
  "$m_again" "$reps" "$r_again" "$(verdict "$r_again" 200000)"
printf 'sync after renaming a directory of %d files: %.3f s\n' "$((total / 10))" "$t_move"
