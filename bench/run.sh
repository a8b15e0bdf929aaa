#!/usr/bin/env bash
# Benchmarks velk against its references (nginx for the tiny reply and for files, the database alone for the
# listing) on loopback, prints one table with the ratios to the targets and writes it as bench/out/results.json.
# See bench/README.md.
#
#   bench/run.sh [--files N] [--list-connections N] [--reps N] [--duration S] [--only REGEX] [--db-max-open N]
#                [--connections LIST] [--idle N] [--soak S] [--velk BINARY] [--skip-install]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bench_name=run.sh
source bench/common.sh

original_args=("$@")
files=1000
reps=3
duration=
only=
db_max_open=
sweep=64,512,4096
idle_count=10000
soak=300
velk_binary=
list_connections=
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --db-max-open) db_max_open=$2; shift 2 ;;
    --connections) sweep=$2; shift 2 ;;
    --idle) idle_count=$2; shift 2 ;;
    --soak) soak=$2; shift 2 ;;
    --velk) velk_binary=$(realpath "$2"); shift 2 ;;
    --list-connections) list_connections=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    -h | --help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[0-9]+$ ]] && ((files >= 10)) || { echo "run.sh: --files needs a number of at least 10" >&2; exit 2; }
[[ $sweep =~ ^([0-9]+(,[0-9]+)*)?$ ]] || { echo "run.sh: --connections needs a comma-separated list of numbers" >&2; exit 2; }
[[ $idle_count =~ ^[0-9]+$ && $soak =~ ^[0-9]+$ ]] || { echo "run.sh: --idle and --soak need numbers" >&2; exit 2; }

if ((install)); then
  source scripts/packages.sh
  reference_packages=(wrk)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || reference_packages+=(nginx-light)
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" "${reference_packages[@]}"
fi
PATH=$PATH:/usr/sbin
require_tools wrk nginx curl mariadb mariadb-tzinfo-to-sql

# --- machine and load settings ---------------------------------------------------------------------------------
cores=$(nproc)
threads=$((cores / 2))
((threads >= 1)) || threads=1
if ((cores <= 2)); then
  connections=32
  : "${duration:=3}"
else
  connections=64
  : "${duration:=5}"
fi
big_connections=16
# The large listing is a memory test: 8 clients each fetching the whole catalogue at once.
if [[ -z $list_connections ]]; then
  if ((files >= 100000)); then list_connections=8; else list_connections=$connections; fi
fi
[[ $list_connections =~ ^[0-9]+$ ]] && ((list_connections >= 1)) || { echo "run.sh: --list-connections needs a number" >&2; exit 2; }
((big_connections >= threads)) || big_connections=$threads

# --- build -----------------------------------------------------------------------------------------------------
build=$(build_velk "$root")
# Another build of velk (an older one, to compare with) in place of the one just built.
velk_program=${velk_binary:-$build/velk}
mkdir -p "$build/bench"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion "$root/bench/db_ceiling.cpp" \
  $(pkg-config --cflags --libs libmariadb) -pthread -o "$build/bench/db_ceiling"
g++ -std=c++20 -O2 -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion "$root/bench/idle_holder.cpp" \
  -o "$build/bench/idle_holder"

# --- a private working area; everything started here is stopped by its PID on the way out -----------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-bench.XXXXXX")
chmod 755 "$work"  # nginx's workers run as an unprivileged user and must read the files
velk_pid=
nginx_pid=
holder_pid=
soak_pid=
cleanup() {
  set +e
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  [[ -n $soak_pid ]] && kill "$soak_pid" 2>/dev/null && wait "$soak_pid" 2>/dev/null
  [[ -n $velk_pid ]] && kill "$velk_pid" 2>/dev/null && wait "$velk_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  "$root/tests/support/mariadb.sh" stop "$work/db" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if port_in_use 3000; then
  # velk's port is fixed: with another server on it, run the whole suite in a network namespace of its own, whose
  # loopback is private (root only).
  if can_own_network VELK_BENCH_OWN_NETWORK; then
    echo "run.sh: port 3000 is taken; running in a private network namespace" >&2
    trap - EXIT
    rm -rf "$work"
    rerun_in_own_network VELK_BENCH_OWN_NETWORK "$0" "${original_args[@]}" --skip-install
  fi
  echo "run.sh: port 3000 is taken; velk listens there and cannot be benchmarked while it is" >&2
  exit 1
fi

# Data files for the raw route, static files for the front door.
data=$work/data
public=$work/www/public
mkdir -p "$data" "$public"
for s in $(seq 2 10); do mkdir -p "$data/s$s"; done
head -c 1024 /dev/urandom >"$data/1k.bin"
head -c $((1 << 20)) /dev/urandom >"$data/1m.bin"
head -c $((64 << 20)) /dev/urandom >"$data/64m.bin"
head -c $((100 << 10)) /dev/urandom >"$public/100k.bin"
{
  printf '<!DOCTYPE html>\n<html lang="en">\n<head><meta charset="utf-8"><title>Catalogue</title></head>\n<body>\n'
  for i in $(seq 1 40); do printf '<p>Line %02d of the front page, about as long as an ordinary one.</p>\n' "$i"; done
  printf '</body>\n</html>\n'
} >"$public/index.html"
index_bytes=$(stat -c %s "$public/index.html")
static_modified=$(TZ=UTC date -r "$public/100k.bin" '+%a, %d %b %Y %H:%M:%S GMT')

# --- database --------------------------------------------------------------------------------------------------
"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_port=$(cat "$work/db/port")
db_password=$(cat "$work/db/password")
db_socket=$(cat "$work/db/socket")
db_root() { mariadb --no-defaults --protocol=socket --socket="$db_socket" -uroot "$@"; }
# The database tests read the general log; the benchmark must not pay for writing it.
db_root -e "SET GLOBAL general_log = 0"

# --- velk ------------------------------------------------------------------------------------------------------
# The request log writes one line per request to standard output: it goes to a file, so its cost is paid.
velk_log=$work/velk.out
start_velk() {
  (cd "$work/www" && exec env -u VELK_API_TOKEN -u VELK_DB_MAX_OPEN -u VELK_FRONTEND_ORIGIN ${db_max_open:+VELK_DB_MAX_OPEN=$db_max_open} VELK_DB_HOST=127.0.0.1 \
    VELK_DB_PORT="$db_port" VELK_DB_USER=velk VELK_DB_PASSWORD="$db_password" "$velk_program" >>"$velk_log" \
    2>>"$work/velk.err") &
  velk_pid=$!
  local i
  for i in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/test && return 0
    kill -0 "$velk_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: velk did not start:" >&2
  tail -5 "$work/velk.err" >&2
  exit 1
}
stop_velk() {
  [[ -n $velk_pid ]] || return 0
  kill "$velk_pid" 2>/dev/null || true
  wait "$velk_pid" 2>/dev/null || true
  velk_pid=
}
rss_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# cpu_ticks PID: user and system CPU time of the process and its children (nginx's workers), in clock ticks.
cpu_ticks() {
  local pid total=0 fields
  for pid in "$1" $(ps -o pid= --ppid "$1"); do
    # Fields 14 and 15 (user, system), counted after the parenthesised command name, which may hold blanks.
    read -r -a fields < <(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
clock_ticks=$(getconf CLK_TCK)

# seed N: N files over 10 storages; files 1..3 are the data files of storage 1. Every record has a time of its own
# (created one second after the one before), updated when it was created, as records made through the API are.
seed() {
  db_root velk <<SQL
DELETE FROM files;
DELETE FROM storages;
SET @start = NOW() - INTERVAL 1 YEAR;
INSERT INTO storages (id, created_at, updated_at, deleted_at, absolute_path)
  SELECT seq, @start + INTERVAL seq SECOND, @start + INTERVAL seq SECOND, NULL,
    IF(seq = 1, '$data/', CONCAT('$data/s', seq, '/')) FROM seq_1_to_10;
INSERT INTO files (id, created_at, updated_at, deleted_at, storage_id, relative_path, file_type)
  SELECT seq, @start + INTERVAL 10 + seq SECOND, @start + INTERVAL 10 + seq SECOND, NULL,
    IF(seq <= 3, 1, (seq - 1) % 10 + 1),
    CASE seq WHEN 1 THEN '1k.bin' WHEN 2 THEN '1m.bin' WHEN 3 THEN '64m.bin'
      ELSE CONCAT('file-', LPAD(seq, 6, '0'), '.txt') END, 0
  FROM seq_1_to_$1;
SQL
}

# The first start creates the schema.
start_velk
stop_velk

# --- nginx -----------------------------------------------------------------------------------------------------
nginx_port=
for _ in 1 2 3 4 5 6 7 8 9 10; do
  nginx_port=$((20000 + RANDOM % 30000))
  port_in_use "$nginx_port" || break
done
mkdir -p "$work/nginx"
{
  printf 'daemon off;\nworker_processes %s;\npid %s/nginx/nginx.pid;\nerror_log %s/nginx/error.log;\n' "$cores" "$work" "$work"
  printf 'events { worker_connections 4096; }\n'
  # One line per request, as velk's request log writes one.
  printf 'http {\n  access_log %s/nginx/access.log;\n  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n' "$work"
  printf '  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n  keepalive_requests 1000000;\n'
  for temp in client_body proxy fastcgi uwsgi scgi; do printf '  %s_temp_path %s/nginx/%s;\n' "$temp" "$work" "$temp"; done
  printf '  server {\n    listen 127.0.0.1:%s;\n    root %s;\n' "$nginx_port" "$public"
  printf '    location = /api/v1/test { default_type text/plain; return 200 '"'"'"w\xc3\xb6rks"'"'"'; }\n'
  printf '    location /raw/ { alias %s/; }\n  }\n}\n' "$data"
} >"$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 50); do
  curl -s -o /dev/null http://127.0.0.1:"$nginx_port"/api/v1/test && break
  sleep 0.1
done
kill -0 "$nginx_pid" 2>/dev/null || { echo "run.sh: nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# --- measuring -------------------------------------------------------------------------------------------------
results=$work/results.tsv
: >"$results"
velk_url=http://127.0.0.1:3000
nginx_url=http://127.0.0.1:$nginx_port

# wrk_run URL CONNECTIONS SECONDS [HEADER [SERVER_PID [WRK_THREADS]]]: prints
# "rps p50_us p99_us bytes_per_s errors cpu_us_per_request" (the last "-" without SERVER_PID).
wrk_run() {
  local out before=- after=- wrk_threads=${6:-$threads}
  ((wrk_threads <= $2)) || wrk_threads=$2
  [[ -n ${5:-} ]] && before=$(cpu_ticks "$5")
  out=$(BENCH_HEADER=${4:-} wrk -t"$wrk_threads" -c"$2" -d"$3s" --timeout 10s -s "$root/bench/report.lua" "$1")
  [[ -n ${5:-} ]] && after=$(cpu_ticks "$5")
  awk -v before="$before" -v after="$after" -v tick="$clock_ticks" '/^BENCH-RESULT/ {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    s = v["duration_us"] / 1e6
    cpu = before == "-" || v["requests"] == 0 ? "-" : sprintf("%.2f", (after - before) * 1e6 / tick / v["requests"])
    printf "%.1f %d %d %.0f %d %s\n", v["requests"] / s, v["p50_us"], v["p99_us"], v["bytes"] / s,
      v["connect_errors"] + v["read_errors"] + v["write_errors"] + v["status_errors"] + v["timeouts"], cpu
  }' <<<"$out"
}

# ceiling_run CONNECTIONS SECONDS: prints "listings_per_s - - - errors -".
ceiling_run() {
  "$build/bench/db_ceiling" 127.0.0.1 "$db_port" velk "$db_password" velk "$1" "$2" |
    awk '/^CEILING-RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%s - - - %d -\n", v["listings_per_s"], v["errors"] }'
}

# check NAME URL STATUS BYTES [HEADER]: one request must get STATUS and BYTES body bytes before anything is measured.
check() {
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' ${5:+-H "$5"} "$2")
  if [[ $got != "$3 $4" ]]; then
    echo "run.sh: $1: expected status $3 with $4 bytes, got $got" >&2
    exit 1
  fi
}

# scenario ID TITLE PATH REFERENCE REF_PATH CONNECTIONS STATUS BYTES [HEADER]
# REFERENCE is "nginx" (REF_PATH on nginx), "ceiling" (the database alone) or "none". velk starts afresh for each scenario,
# so its idle and peak RSS belong to that scenario alone; velk and the reference take turns, rep by rep.
scenario() {
  local id=$1 title=$2 path=$3 reference=$4 ref_path=$5 conns=$6 status=$7 bytes=$8 header=${9:-}
  if [[ -n $only && ! $id =~ $only ]]; then return 0; fi
  echo "== $title" >&2
  start_velk
  local idle
  idle=$(rss_kib "$velk_pid" VmRSS)
  check "$title (velk)" "$velk_url$path" "$status" "$bytes" "$header"
  [[ $reference == nginx ]] && check "$title (nginx)" "$nginx_url$ref_path" "$status" "$bytes" "$header"
  # Warm-up, not counted: pool connections, page cache, the reference's workers.
  wrk_run "$velk_url$path" "$conns" 1 "$header" >/dev/null
  if [[ $reference == nginx ]]; then wrk_run "$nginx_url$ref_path" "$conns" 1 "$header" >/dev/null; fi
  echo 5 >"/proc/$velk_pid/clear_refs"  # resets the peak RSS to the current RSS
  local rep line
  for rep in $(seq 1 "$reps"); do
    line=$(wrk_run "$velk_url$path" "$conns" "$duration" "$header" "$velk_pid")
    echo "$id|$title|velk|$rep|$line|$idle" >>"$results"
    echo "   velk  rep $rep: $line" >&2
    if [[ $reference == nginx ]]; then
      line=$(wrk_run "$nginx_url$ref_path" "$conns" "$duration" "$header" "$nginx_pid")
    elif [[ $reference == ceiling ]]; then
      line=$(ceiling_run "$conns" "$duration")
    else
      continue
    fi
    echo "$id|$title|$reference|$rep|$line|-" >>"$results"
    echo "   $reference rep $rep: $line" >&2
  done
  echo "$id|peak|$(rss_kib "$velk_pid" VmHWM)" >>"$results"
  # What velk keeps once the load has passed: requests still in flight when wrk stopped (a large listing takes
  # seconds) must end first, so wait until velk has used no CPU for a second (at most 15 s), then one more.
  local ticks quiet=0 waited=0
  ticks=$(cpu_ticks "$velk_pid")
  while ((quiet < 1 && waited < 15)); do
    sleep 1
    waited=$((waited + 1))
    local now
    now=$(cpu_ticks "$velk_pid")
    if ((now == ticks)); then quiet=$((quiet + 1)); else quiet=0; fi
    ticks=$now
  done
  sleep 1
  echo "$id|after|$(rss_kib "$velk_pid" VmRSS)" >>"$results"
  stop_velk
}

zone=${TZ:-}
[[ -n $zone ]] || zone=$(cat /etc/timezone 2>/dev/null || true)
[[ -n $zone ]] || zone=$(readlink /etc/localtime 2>/dev/null | sed 's|^.*/zoneinfo/||')
[[ -n $zone ]] || zone=UTC

list_bytes() { curl -s "$velk_url/api/v1/files" | wc -c; }

seed "$files"
start_velk
big_list_bytes=$(list_bytes)
stop_velk
# The listing under the server's default time_zone=SYSTEM, then with the zone tables loaded and the system's
# zone named as the server's default; the one with the higher database-alone ceiling stays for the rest of the run.
scenario list_big_system "listing $files files, time_zone=SYSTEM" /api/v1/files ceiling - "$list_connections" 200 \
  "$big_list_bytes"
mariadb-tzinfo-to-sql /usr/share/zoneinfo 2>/dev/null | db_root mysql
db_root -e "SET GLOBAL time_zone = '$zone'"
scenario list_big "listing $files files" /api/v1/files ceiling - "$list_connections" 200 "$big_list_bytes"
time_zone_kept=$zone
# The setting acts on the server: judge it by the database-alone ceiling, which velk's own costs cannot hide.
median_of() {
  awk -F'|' -v id="$1" -v server="$2" '$1 == id && $3 == server { split($5, m, " "); print m[1] }' "$results" |
    sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'
}
if awk -v a="$(median_of list_big_system ceiling)" -v b="$(median_of list_big ceiling)" 'BEGIN { exit !(a > b) }'; then
  db_root -e "SET GLOBAL time_zone = 'SYSTEM'"
  time_zone_kept=SYSTEM
fi

seed 10
start_velk
small_list_bytes=$(list_bytes)
stop_velk
scenario list_small "listing 10 files" /api/v1/files ceiling - "$connections" 200 "$small_list_bytes"
scenario tiny "GET /api/v1/test" /api/v1/test nginx /api/v1/test "$connections" 200 8
scenario raw_1k "raw 1 KiB" /api/v1/files/1/file nginx /raw/1k.bin "$connections" 200 1024
scenario raw_1m "raw 1 MiB" /api/v1/files/2/file nginx /raw/1m.bin "$connections" 200 $((1 << 20))
scenario raw_range "raw 1 MiB, Range bytes=1000-4999" /api/v1/files/2/file nginx /raw/1m.bin "$connections" 206 4000 \
  "Range: bytes=1000-4999"
scenario raw_64m "raw 64 MiB" /api/v1/files/3/file nginx /raw/64m.bin "$big_connections" 200 $((64 << 20))
scenario static_index "static index, GET /" / nginx / "$connections" 200 "$index_bytes"
scenario static_100k "static 100 KiB" /100k.bin nginx /100k.bin "$connections" 200 $((100 << 10))
scenario static_range "static 100 KiB, one range" /100k.bin nginx /100k.bin "$connections" 206 50000 \
  "Range: bytes=1000-50999"
scenario not_modified "conditional GET, 304" /100k.bin nginx /100k.bin "$connections" 304 0 \
  "If-Modified-Since: $static_modified"

# --- connections sweep: the tiny reply and raw 1 KiB (against nginx), the listing of 10 files, at each count -----
for conns in ${sweep//,/ }; do
  scenario "sweep_tiny_$conns" "sweep: GET /api/v1/test, $conns connections" /api/v1/test nginx /api/v1/test "$conns" 200 8
  scenario "sweep_raw_$conns" "sweep: raw 1 KiB, $conns connections" /api/v1/files/1/file nginx /raw/1k.bin "$conns" \
    200 1024
  scenario "sweep_list_$conns" "sweep: listing 10 files, $conns connections" /api/v1/files none - "$conns" 200 \
    "$small_list_bytes"
done

# --- many idle keep-alive connections ------------------------------------------------------------------------------
# Each holds one answered request; then velk's threads and RSS are read and a small probe load measures latency.
if ((idle_count > 0)) && [[ -z $only || idle =~ $only ]]; then
  echo "== $idle_count idle connections" >&2
  start_velk
  idle=$(rss_kib "$velk_pid" VmRSS)
  coproc HOLDER { exec "$build/bench/idle_holder" 3000 /api/v1/test "$idle_count"; }
  holder_pid=$HOLDER_PID
  read -r held_line <&"${HOLDER[0]}"
  echo "   $held_line" >&2
  sleep 1
  held_threads=$(rss_kib "$velk_pid" Threads)
  held_rss=$(rss_kib "$velk_pid" VmRSS)
  probe=$(wrk_run "$velk_url/api/v1/test" 4 "$duration" "" "$velk_pid" 1)
  echo "   probe: $probe; threads $held_threads, RSS $held_rss KiB (idle $idle)" >&2
  echo "idle|$held_line|$held_threads|$held_rss|$idle|$probe" >>"$results"
  kill "$holder_pid" 2>/dev/null || true
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
  stop_velk
fi

# --- soak: 1,000 keep-alive connections under load, RSS sampled after 30 s and at the end --------------------------
if ((soak > 30)) && [[ -z $only || soak =~ $only ]]; then
  echo "== soak, 1000 connections, $soak s" >&2
  start_velk
  soak_out=$work/soak.out
  wrk_run "$velk_url/api/v1/test" 1000 "$soak" "" "$velk_pid" >"$soak_out" &
  soak_pid=$!
  sleep 30
  rss_30=$(rss_kib "$velk_pid" VmRSS)
  sleep $((soak - 32))
  rss_end=$(rss_kib "$velk_pid" VmRSS)
  wait "$soak_pid" || true
  soak_pid=
  echo "   $(cat "$soak_out"); RSS after 30 s $rss_30 KiB, at the end $rss_end KiB" >&2
  echo "soak|$soak|$rss_30|$rss_end|$(cat "$soak_out")" >>"$results"
  stop_velk
fi

# --- the table, the ratios and the JSON ------------------------------------------------------------------------
mkdir -p "$root/bench/out"
awk -F'|' -v cores="$cores" -v threads="$threads" -v conns="$connections" -v big="$big_connections" \
  -v duration="$duration" -v reps="$reps" -v files="$files" -v zone="$time_zone_kept" -v idle_count="$idle_count" \
  -v list_conns="$list_connections" \
  -v json="$root/bench/out/results.json" -f "$root/bench/report.awk" "$results"
