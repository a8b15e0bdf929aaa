#!/usr/bin/env bash
# The cost of accounts: a logged-in listing against an open one, the time of one login, and the p99 of other
# requests while 100 logins run at once.
#   bench/auth.sh [--binary PATH] [--files N] [--seconds S]
# Targets: logged-in listing <= 1.05x the open one; a login about the hash's 50-100 ms; 100 concurrent logins
# raise the p99 of other requests by at most 10%. Runs in a network namespace of its own when root (port 3000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=auth.sh
source "$root/bench/common.sh"
original_args=("$@")
binary=
files=1000
seconds=8
while [[ $# -gt 0 ]]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h | --help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "auth.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
PATH=$PATH:/usr/sbin
require_tools curl mariadb wrk

if can_own_network VELK_AUTH_BENCH_OWN_NETWORK; then
  rerun_in_own_network VELK_AUTH_BENCH_OWN_NETWORK "$0" "${original_args[@]}"
fi
if port_in_use 3000; then
  echo "auth.sh: port 3000 is taken" >&2
  exit 1
fi
[[ -n $binary ]] || binary=$(build_velk "$root")/velk

work=$(mktemp -d)
velk_pid=
trap stop_velk_and_db EXIT
"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot "$@"; }
db_root -e "SET GLOBAL general_log = 0"

export VELK_DB_HOST=127.0.0.1 VELK_DB_PORT VELK_DB_USER=velk VELK_DB_PASSWORD
VELK_DB_PORT=$(cat "$work/db/port")
VELK_DB_PASSWORD=$(cat "$work/db/password")
api=http://127.0.0.1:3000/api/v1

# start_velk [ENV=VALUE...]: starts the service with these settings and waits for its health probe.
start_velk() {
  env "$@" "$binary" >"$work/velk.out" 2>"$work/velk.err" &
  velk_pid=$!
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null --max-time 1 "$api/health" && return 0
    sleep 0.1
  done
  echo "auth.sh: velk did not start" >&2
  cat "$work/velk.err" >&2
  exit 1
}
stop_velk() {
  kill "$velk_pid"
  wait "$velk_pid" || true
  velk_pid=
}

# The tables come from a first start; then the catalogue and one admin.
start_velk
stop_velk
db_root velk -e "INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES (1, NOW(), NOW(), '/srv/');"
db_root velk -e "INSERT INTO files (created_at, updated_at, storage_id, relative_path, file_type)
  SELECT NOW(), NOW(), 1, CONCAT('d', seq DIV 100, '/f', seq, '.jpg'), 1 FROM seq_1_to_$files"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$password" | "$binary" user add bench --role admin >/dev/null

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"Name":"bench","Password":"$password"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# listing_rate [HEADER]: listings per second over the run, from 8 connections.
listing_rate() {
  BENCH_HEADER=${1:-} wrk -t4 -c8 -d"${seconds}s" -s "$root/bench/report.lua" "$api/files" |
    awk '/^BENCH-RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         print v["requests"] / (v["duration_us"] / 1e6) }'
}
# p99_of [HEADER]: the p99 in microseconds of one-page listings from 8 connections.
p99_of() {
  BENCH_HEADER=${1:-} wrk -t4 -c8 -d"${seconds}s" -s "$root/bench/report.lua" "$api/files?limit=20" |
    awk '/^BENCH-RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } print v["p99_us"] }'
}

open_rates=()
auth_rates=()
for round in 1 2; do
  start_velk
  open_rates+=("$(listing_rate)")
  stop_velk
  start_velk VELK_AUTH=users
  cookie=$(curl -s -D - -o /dev/null -X POST -d "{\"Name\":\"bench\",\"Password\":\"$password\"}" "$api/session" |
    tr -d '\r' | sed -n 's/^Set-Cookie: \(velk_session=[^;]*\).*/\1/p')
  [[ -n $cookie ]] || { echo "auth.sh: the login failed" >&2; exit 1; }
  auth_rates+=("$(listing_rate "Cookie: $cookie")")
  echo "round $round: open ${open_rates[-1]}/s, logged in ${auth_rates[-1]}/s" >&2
  [[ $round == 2 ]] || stop_velk
done
best() { printf '%s\n' "$@" | sort -g | tail -1; }
open_best=$(best "${open_rates[@]}")
auth_best=$(best "${auth_rates[@]}")

# One login at a time: its time is the hash's.
login_times=()
for _ in $(seq 1 20); do
  login_times+=("$(curl -s -o /dev/null -w '%{time_total}' -X POST \
    -d "{\"Name\":\"bench\",\"Password\":\"$password\"}" "$api/session")")
done
login_median=$(printf '%s\n' "${login_times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

# Other requests alone, then beside 100 logins at once.
p99_alone=$(p99_of "Cookie: $cookie")
wrk -t4 -c100 -d"$((seconds + 2))s" -s "$work/login.lua" "$api/session" >"$work/logins.out" &
logins_pid=$!
sleep 1
p99_busy=$(p99_of "Cookie: $cookie")
wait "$logins_pid"
logins_done=$(awk '/requests in/ { print $1 }' "$work/logins.out")
# Alone once more: the spread of the two is the machine's noise.
p99_after=$(p99_of "Cookie: $cookie")

awk -v o="$open_best" -v a="$auth_best" -v l="$login_median" -v p="$p99_alone" -v q="$p99_busy" \
  -v n="$files" -v logins="$logins_done" -v p2="$p99_after" 'BEGIN {
  r = o / a
  printf "listing of %d records: open %.0f/s, logged in %.0f/s: cost %.3fx (target <= 1.05: %s)\n", n, o, a, r, (r <= 1.05) ? "met" : "not met"
  printf "login: median %.1f ms over 20 (target: about the hash, 50-100 ms)\n", l * 1000
  if (p2 > p) p = p2
  g = q / p
  printf "p99 of one-page listings: %.2f ms alone (worse of before/after), %.2f ms beside 100 concurrent logins (%s logins done): %.2fx (target <= 1.10: %s)\n", p / 1000, q / 1000, logins, g, (g <= 1.10) ? "met" : "not met"
}'
