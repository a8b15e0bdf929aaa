#!/usr/bin/env bash
# Watching storages: a burst of new files reaching the catalogue, and the memory that watching a large tree takes.
#   bench/watch.sh [--files N] [--dirs N] [--skip-install]
# 1. A watched storage gets N new files (default 1,000) written into one folder as fast as the shell writes them;
#    timed from the last write until the listing holds them all, and counted in transactions (the server's
#    Com_commit over the burst: each batch of the sync commits once).
# 2. A second storage of D directories (default 100,000) is made and watched; velk's resident memory is read before
#    and once every directory is watched (velk_watch_watches).
# Targets: all listed within 3 s of the last write in at most 5 transactions; RSS growth at most 32 MiB for 100,000
# directories. Runs in a network namespace of its own (root) so port 3000 is private; stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=watch.sh
source "$root/bench/common.sh"
files=1000
dirs=100000
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --dirs) dirs=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/watch.sh [--files N] [--dirs N] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[1-9][0-9]*$ && $dirs =~ ^[1-9][0-9]*$ ]] || { echo "watch.sh: --files and --dirs need numbers" >&2; exit 2; }

if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" curl
fi
if can_own_network VELK_WATCH_BENCH_NAMESPACE; then
  rerun_in_own_network VELK_WATCH_BENCH_NAMESPACE "$0" --files "$files" --dirs "$dirs" --skip-install
fi
port_in_use 3000 && { echo "watch.sh: port 3000 is in use (run as root for a namespace of its own)" >&2; exit 1; }
watches_free=$(($(cat /proc/sys/fs/inotify/max_user_watches) - dirs))
((watches_free > 1000)) || { echo "watch.sh: fs.inotify.max_user_watches is too low for $dirs directories" >&2; exit 1; }

build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target velk >/dev/null

start_bench watch

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot -N -B "$@"; }
db_root -e "SET GLOBAL general_log = 0"
commits() { db_root -e "SHOW GLOBAL STATUS LIKE 'Com_commit'" | awk '{ print $2 }'; }

mkdir -p "$work/media/burst" "$work/big"
VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$work/db/password") \
  VELK_STORAGE_ROOTS=$work "$build/velk" >"$work/velk.out" 2>"$work/velk.err" &
velk_pid=$!
api=http://127.0.0.1:3000/api/v1
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 "$api/test" && break
  sleep 0.1
done
curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$work/media/\"}" "$api/storages"
until curl -s "$api/health" | grep -q '"state":"watching"'; do sleep 0.05; done
listed() { curl -s "$api/files?storage=1&path=burst/&limit=$((files + 1))" | grep -c '"RelativePath"' || true; }

# 1. The burst.
before=$(commits)
for i in $(seq 1 "$files"); do printf 'photo %d\n' "$i" >"$work/media/burst/p$i.txt"; done
last_write=$(date +%s.%N)
until [[ $(listed) -ge $files ]]; do sleep 0.02; done
all_listed=$(date +%s.%N)
transactions=$(($(commits) - before))
latency=$(awk -v a="$last_write" -v b="$all_listed" 'BEGIN { printf "%.3f", b - a }')
burst_verdict=$(awk -v l="$latency" -v t="$transactions" 'BEGIN { print (l <= 3 && t <= 5) ? "met" : "not met" }')

# 2. Memory for a large tree.
per=1000
for d in $(seq 0 $(((dirs - 1) / per))); do
  count=$((dirs - d * per < per ? dirs - d * per : per))
  mkdir -p "$work/big/d$d"
  (cd "$work/big/d$d" && seq -f 'e%.0f' 1 $((count - 1)) | xargs mkdir -p)
done
made=$(find "$work/big" -type d | wc -l)
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$velk_pid/status"; }
rss_before=$(rss)
started=$(date +%s.%N)
curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$work/big/\"}" "$api/storages"
watches() { curl -s "$api/metrics" | awk '/^velk_watch_watches / { print $2 }'; }
until [[ $(watches) -ge $((made + 2)) ]]; do sleep 0.1; done
watched=$(date +%s.%N)
rss_after=$(rss)
growth_mib=$(awk -v a="$rss_before" -v b="$rss_after" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
took=$(awk -v a="$started" -v b="$watched" 'BEGIN { printf "%.1f", b - a }')
memory_verdict=$(awk -v g="$growth_mib" -v d="$made" 'BEGIN { print d < 100000 ? "n/a" : (g <= 32 ? "met" : "not met") }')

printf 'burst of %d new files: all listed %s s after the last write, in %d transactions (target <= 3 s, <= 5: %s)\n' \
  "$files" "$latency" "$transactions" "$burst_verdict"
printf 'watching %d directories: RSS %d -> %d KiB (+%s MiB, target <= 32 MiB for 100,000: %s); watched in %s s\n' \
  "$made" "$rss_before" "$rss_after" "$growth_mib" "$memory_verdict" "$took"
