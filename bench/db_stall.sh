#!/usr/bin/env bash
# bench/db_stall.sh [--binary PATH] [--listings N] [--timeout S] [--max-open N]: velk against a private MariaDB that
# is stopped (SIGSTOP, by its PID) while N listings (default 100) run at once: how each is answered and when. Then,
# with the database still stopped, how long a tiny route takes while health probes wait beside it.
set -euo pipefail
bench_name=db_stall.sh
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
original_args=("$@")

binary=
listings=100
timeout=2
max_open=64
while [[ $# -gt 0 ]]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --listings) listings=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --max-open) max_open=$2; shift 2 ;;
    -h | --help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "db_stall.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
PATH=$PATH:/usr/sbin
require_tools curl mariadb

# Port 3000 is fixed: a network namespace of its own keeps the run away from anything else listening there.
if can_own_network VELK_STALL_OWN_NETWORK; then
  rerun_in_own_network VELK_STALL_OWN_NETWORK "$0" "${original_args[@]}"
fi
if port_in_use 3000; then
  echo "db_stall.sh: port 3000 is taken" >&2
  exit 1
fi
[[ -n $binary ]] || binary=$(build_velk "$root")/velk

work=$(mktemp -d)
velk_pid=
db_pid=
cleanup() {
  [[ -n $db_pid ]] && kill -CONT "$db_pid" 2>/dev/null
  stop_velk_and_db
}
trap cleanup EXIT

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_pid=$(cat "$work/db/mariadb.pid")
mkdir -p "$work/www/public"
(cd "$work/www" && exec env -u VELK_API_TOKEN VELK_DB_HOST=127.0.0.1 VELK_DB_PORT="$(cat "$work/db/port")" \
  VELK_DB_USER=velk VELK_DB_PASSWORD="$(cat "$work/db/password")" VELK_DB_TIMEOUT="$timeout" \
  VELK_DB_MAX_OPEN="$max_open" "$binary" >"$work/velk.out" 2>"$work/velk.err") &
velk_pid=$!
for _ in $(seq 100); do port_in_use 3000 && break; sleep 0.1; done
port_in_use 3000 || { echo "db_stall.sh: velk did not start" >&2; cat "$work/velk.err" >&2; exit 1; }
curl -s -o /dev/null http://127.0.0.1:3000/api/v1/files  # the schema is there and a connection is idle

kill -STOP "$db_pid"
for i in $(seq "$listings"); do
  curl -s -o "$work/body.$i" -w '%{http_code} %{time_total}\n' --max-time 60 \
    http://127.0.0.1:3000/api/v1/files >>"$work/listings" &
done
wait_for_curls() { while [[ $(jobs -rp | grep -cv "^$velk_pid\$") -gt 0 ]]; do sleep 0.05; done; }
wait_for_curls
echo "database stopped, $listings listings at once, VELK_DB_TIMEOUT=$timeout, VELK_DB_MAX_OPEN=$max_open:"
awk '{ n[$1]++; if ($2 > max[$1]) max[$1] = $2; if (min[$1] == "" || $2 < min[$1]) min[$1] = $2 }
     END { for (s in n) printf "  status %s: %d replies, %.2f s to %.2f s\n", s, n[s], min[s], max[s] }' "$work/listings"
echo "  bodies: $(cat "$work"/body.* | sort | uniq -c | tr -s ' ')"

# Health probes wait for a ping that cannot be answered; a tiny route on the same loops must not wait with them.
for _ in $(seq 20); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 10 http://127.0.0.1:3000/api/v1/health \
    >>"$work/health" &
done
sleep 0.2
for _ in $(seq 50); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 10 http://127.0.0.1:3000/api/v1/test \
    >>"$work/tiny" &
done
wait_for_curls
echo "database stopped, 20 health probes and then 50 requests to /api/v1/test at once:"
awk '{ if ($2 > max) max = $2; n[$1]++ } END { for (s in n) printf "  health status %s: %d; slowest %.3f s\n", s, n[s], max }' \
  "$work/health"
awk '{ if ($2 > max) max = $2; n[$1]++ } END { for (s in n) printf "  /api/v1/test status %s: %d; slowest %.3f s\n", s, n[s], max }' \
  "$work/tiny"
kill -CONT "$db_pid"
