#!/usr/bin/env bash
# Soaks velk with many keep-alive connections on loopback and prints its RSS over time, to show whether the
# process keeps growing. Needs wrk and a build; starts its own MariaDB and stops everything it started.
#
#   bench/soak.sh [--connections N] [--duration S] [--sample S]
# Extra environment for velk (for example MALLOC_ARENA_MAX=120 to compare) is passed through.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bench_name=soak.sh
source bench/common.sh

original_args=("$@")
connections=1000
duration=300
sample=30
while [[ $# -gt 0 ]]; do
  case $1 in
    --connections) connections=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    -h | --help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
PATH=$PATH:/usr/sbin
require_tools wrk curl mariadb

# Port 3000 is fixed: a network namespace of its own keeps the soak away from anything else listening there.
if can_own_network VELK_SOAK_OWN_NETWORK; then
  rerun_in_own_network VELK_SOAK_OWN_NETWORK "$0" "${original_args[@]}"
fi
if port_in_use 3000; then
  echo "soak.sh: port 3000 is taken" >&2
  exit 1
fi

build=$(build_velk "$root")
cores=$(nproc)

work=$(mktemp -d)
velk_pid=
wrk_pid=
cleanup() {
  [[ -n $wrk_pid ]] && kill "$wrk_pid" 2>/dev/null || true
  stop_velk_and_db
}
trap cleanup EXIT

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
mkdir -p "$work/www"
# The request log goes to a file, as a supervisor would keep it.
(cd "$work/www" && exec env -u VELK_API_TOKEN VELK_DB_HOST=127.0.0.1 VELK_DB_PORT="$(cat "$work/db/port")" \
  VELK_DB_USER=velk VELK_DB_PASSWORD="$(cat "$work/db/password")" "$build/velk" >"$work/velk.out" 2>"$work/velk.err") &
velk_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/test && break
  sleep 0.1
done
rss_mib() { awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$velk_pid/status"; }
echo "velk idle: RSS $(rss_mib) MiB"

threads=$((cores / 2))
((threads >= 1)) || threads=1
ulimit -n 65536 2>/dev/null || true
# wrk runs a little longer than the soak, so that the last sample still sees every connection open.
wrk -t"$threads" -c"$connections" -d"$((duration + 5))s" --timeout 10s http://127.0.0.1:3000/api/v1/test \
  >"$work/wrk.out" 2>&1 &
wrk_pid=$!
start=$SECONDS
while ((SECONDS - start + sample <= duration)) && kill -0 "$wrk_pid" 2>/dev/null; do
  sleep "$sample"
  echo "after $((SECONDS - start)) s: RSS $(rss_mib) MiB"
done
wait "$wrk_pid" || true
wrk_pid=
echo "after the soak: RSS $(rss_mib) MiB"
grep -E "requests in|Requests/sec|Socket errors|Non-2xx" "$work/wrk.out" || true
