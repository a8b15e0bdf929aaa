#!/usr/bin/env bash
# How long a request on the same event loop waits while a directory scan of N files (default 200,000) runs: see
# bench/scan_stall.py. Needs root: it runs inside a network namespace of its own (unshare -n), whose loopback holds
# its private MariaDB and velk's fixed port 3000, so nothing else on the machine is touched.
#   bench/scan_stall.sh [--files N] [--cores N] [--velk PATH]
# --cores pins velk to that many cores (one event loop each; default 4), the probes use twice as many connections.
# --velk names a velk binary other than the Release build this script makes. Stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
files=200000
cores=4
velk=
args=("$@")
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --velk) velk=$2; shift 2 ;;
    *) echo "usage: bench/scan_stall.sh [--files N] [--cores N] [--velk PATH]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[0-9]+$ && $cores =~ ^[1-9][0-9]*$ ]] || { echo "scan_stall.sh: --files and --cores need numbers" >&2; exit 2; }

if [[ -z ${VELK_STALL_NAMESPACE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "scan_stall.sh: needs root for its network namespace" >&2; exit 1; }
  exec env VELK_STALL_NAMESPACE=1 unshare -n "$0" "${args[@]}"
fi
ip link set lo up

if [[ -z $velk ]]; then
  cmake -S "$root" -B "$root/build-stall" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-stall" -j6 --target velk >/dev/null
  velk=$root/build-stall/velk
fi

work=$(mktemp -d /tmp/velk-stall.XXXXXX)
velk_pid=
cleanup() {
  local status=$?
  set +e
  stop_velk_and_db
  exit "$status"
}
trap cleanup EXIT

python3 - "$work/media" "$files" <<'PY'
import os, sys
base, files = sys.argv[1], int(sys.argv[2])
per_dir = 1000
for d in range((files + per_dir - 1) // per_dir):
    path = f"{base}/d{d:04}"
    os.makedirs(path)
    for f in range(min(per_dir, files - d * per_dir)):
        with open(f"{path}/f{f:04}.txt", "w") as out:
            out.write("text")
PY
echo "tree: $files files in $work/media" >&2

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$work/db/password") \
  VELK_WATCH=0 VELK_STORAGE_ROOTS=$work VELK_SCAN_MAX=$((files + 1)) taskset -c "0-$((cores - 1))" "$velk" >"$work/velk.out" 2>"$work/velk.err" &
velk_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/test && break
  sleep 0.1
done
curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$work/media/\"}" http://127.0.0.1:3000/api/v1/storages
python3 "$root/bench/scan_stall.py" 3000 1 $((2 * cores))
