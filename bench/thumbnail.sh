#!/usr/bin/env bash
# A cached thumbnail against the same bytes as a static file from public/, both served by one process on loopback:
# GET /api/v1/files/1/thumbnail?size=256 (after one request made it) and GET /thumb.webp, with wrk.
#   bench/thumbnail.sh [--reps N] [--duration S] [--connections N] [--port P] [--skip-install]
# Target: the thumbnail at >= 0.9x the requests per second of the static file. The thumbnail is a real WebP made by
# libvips' vips tool from a generated image; the decoder of the benchmark server hands it back for any file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=thumbnail.sh
source "$root/bench/common.sh"
reps=3
duration=5
connections=64
port=3917
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/thumbnail.sh [--reps N] [--duration S] [--connections N] [--port P] [--skip-install]" >&2
       exit 2 ;;
  esac
done
if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" curl wrk libvips-tools
fi
require_tools wrk curl vips
port_in_use "$port" && { echo "thumbnail.sh: port $port is in use" >&2; exit 1; }

build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target velk_thumbnail_server >/dev/null
server=$build/bench/velk_thumbnail_server

start_bench thumbnail

# A 256 px WebP thumbnail of a generated 1200x800 image of noise (it compresses as badly as a photo), and the same
# bytes as a static file.
mkdir -p "$work/media" "$work/run/public" "$work/cache"
vips gaussnoise "$work/media/photo.jpg[Q=90]" 1200 800
vips thumbnail "$work/media/photo.jpg" "$work/thumb.webp[Q=80]" 256
cp "$work/thumb.webp" "$work/run/public/thumb.webp"
bytes=$(stat -c %s "$work/thumb.webp")

"$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
db_root() { mariadb --no-defaults --protocol=socket --socket="$(cat "$work/db/socket")" -uroot "$@"; }
db_root -e "SET GLOBAL general_log = 0"
(
  cd "$work/run"
  VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk \
    VELK_DB_PASSWORD=$(cat "$work/db/password") VELK_STORAGE_ROOTS=$work/media VELK_CACHE_DIR=$work/cache \
    VELK_BENCH_IMAGE=$work/thumb.webp exec "$server" "$port" >"$work/velk.out" 2>"$work/velk.err"
) &
velk_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/api/v1/test" && break
  sleep 0.1
done
db_root velk -e "INSERT INTO storages (id, absolute_path) VALUES (1, '$work/media/');
  INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (1, 1, 'photo.jpg', 1);"

thumbnail="http://127.0.0.1:$port/api/v1/files/1/thumbnail?size=256"
static="http://127.0.0.1:$port/thumb.webp"
for url in "$thumbnail" "$static"; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
  [[ $got == "200 $bytes" ]] || { echo "thumbnail.sh: $url gave $got, not 200 $bytes" >&2; exit 1; }
done

threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
rate() { wrk -t"$threads" -c"$connections" -d"${duration}s" "$1" | awk '/^Requests\/sec/ {print $2}'; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
rate "$thumbnail" >/dev/null
rate "$static" >/dev/null
thumb_rates=() static_rates=()
for _ in $(seq "$reps"); do
  thumb_rates+=("$(rate "$thumbnail")")
  static_rates+=("$(rate "$static")")
done
t=$(printf '%s\n' "${thumb_rates[@]}" | median)
s=$(printf '%s\n' "${static_rates[@]}" | median)
ratio=$(awk -v t="$t" -v s="$s" 'BEGIN {printf "%.2f", t / s}')
verdict=$(awk -v r="$ratio" 'BEGIN {print (r >= 0.9) ? "met" : "not met"}')
echo "| scenario | velk | reference | ratio (target) |"
echo "|---|---|---|---|"
echo "| cached thumbnail, $bytes B WebP, $connections connections | $t req/s | static file from public/ $s req/s | $ratio (>= 0.9): $verdict |"
