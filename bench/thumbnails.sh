#!/usr/bin/env bash
# Thumbnail making, cold cache: N mixed JPEGs (default 200, 1 to 24 MP at 3:2, made with `vips`) turned into 256 px
# WebP thumbnails on all cores.
#   bench/thumbnails.sh [--files N] [--reps N] [--skip-install]
# 1. The reference: Debian's `vipsthumbnail` (libvips' own tool), one process per core, each with one libvips
#    thread as velk's workers have and an equal share of the files: files/s.
# 2. velk's decoders in-process (bench/thumbnail_peak.cpp), shared out the same way: one process per core, as a
#    long-lived worker pays its start-up once. Also the peak RSS of one process making the thumbnail of the 24 MP
#    file (what a decoder worker needs; target <= 150 MiB).
#    1 and 2 take turns --reps times (default 5); the medians count, and the median of the runs' ratios.
# 3. velk's route GET /api/v1/files/{id}/thumbnail?size=256 over the same files, cold cache (a storage created and
#    scanned through the API, then every thumbnail asked for once, one client per core): files/s and its ratio to
#    the reference (target >= 0.9). Skipped when this tree has no thumbnail route.
# Runs in a network namespace of its own when root (port 3000 private); otherwise needs port 3000 free.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_name=thumbnails.sh
source "$root/bench/common.sh"
files=200
reps=5
install=1
args=("$@")
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/thumbnails.sh [--files N] [--reps N] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[1-9][0-9]*$ && $reps =~ ^[1-9][0-9]*$ ]] || { echo "thumbnails.sh: --files and --reps need numbers" >&2; exit 2; }
# One page of the listing names them all.
((files <= 10000)) || { echo "thumbnails.sh: at most 10000 files" >&2; exit 2; }

route=0
grep -q '/thumbnail' "$root/docs/openapi.yaml" && route=1
if ((route)) && can_own_network VELK_THUMBNAIL_BENCH_NS; then
  rerun_in_own_network VELK_THUMBNAIL_BENCH_NS "$0" "${args[@]}"
fi

if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" libvips-tools curl
fi
require_tools vips vipsthumbnail curl g++ pkg-config python3
cores=$(nproc)

start_bench thumbnail

# The photos: sizes cycle through 1 to 24 MP; smooth noise in false colour compresses like a photo.
media=$work/media
mkdir -p "$media" "$work/ref"
make_photo() {
  local i=$1 dir=$2 mps=(1 2 4 6 8 12 16 20 24)
  local mp=${mps[$((i % ${#mps[@]}))]}
  local width height
  width=$(awk -v mp="$mp" 'BEGIN { printf "%d", sqrt(mp * 1e6 * 1.5) }')
  height=$((width * 2 / 3))
  vips perlin "$dir/p$i.v" "$width" "$height" --cell-size 256 --uchar --seed "$i"
  vips falsecolour "$dir/p$i.v" "$dir/photo$(printf %03d "$i")_${mp}mp.jpg[Q=90]"
  rm -f "$dir/p$i.v"
}
export -f make_photo
seq 0 $((files - 1)) | xargs -P "$cores" -I{} bash -c 'make_photo {} "$0"' "$media"
echo "photos: $(find "$media" -name '*.jpg' | wc -l) JPEGs, $(du -sh "$media" | cut -f1) in $media" >&2
# Both sides read the files from the page cache.
cat "$media"/*.jpg >/dev/null

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }
now() { date +%s.%N; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# velk's decoders in-process, built from the tree's sources.
driver=$work/thumbnail_peak
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -I"$root" "$root/bench/thumbnail_peak.cpp" "$root"/media/decode/*.cpp \
  $(pkg-config --cflags --libs vips exiv2 libavformat libavcodec libswscale libavutil taglib) -pthread -o "$driver"

ref_rates=()
dec_rates=()
ratios=()
share=$(((files + cores - 1) / cores))
for rep in $(seq 1 "$reps"); do
  rm -f "$work/ref"/*.webp
  start=$(now)
  find "$media" -name '*.jpg' -print0 |
    VIPS_CONCURRENCY=1 xargs -0 -P "$cores" -n "$share" vipsthumbnail --size 256 -o "$work/ref/%s.webp[Q=80,strip]"
  ref_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  ref_made=$(find "$work/ref" -name '*.webp' | wc -l)
  ref_rates+=("$(rate "$ref_made" "$ref_seconds")")

  start=$(now)
  find "$media" -name '*.jpg' -print0 | xargs -0 -P "$cores" -n "$share" "$driver" 256 >"$work/driver.out"
  dec_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  dec_made=$(awk '{ n += $2 } END { print n + 0 }' "$work/driver.out")
  dec_rates+=("$(rate "$dec_made" "$dec_seconds")")
  ratios+=("$(awk -v v="${dec_rates[-1]}" -v r="${ref_rates[-1]}" 'BEGIN { printf "%.2f", v / r }')")
  echo "rep $rep: vipsthumbnail $ref_made in ${ref_seconds} s (${ref_rates[-1]} files/s); velk decoders $dec_made in ${dec_seconds} s (${dec_rates[-1]} files/s)" >&2
done
ref_rate=$(printf '%s\n' "${ref_rates[@]}" | median)
dec_rate=$(printf '%s\n' "${dec_rates[@]}" | median)
dec_ratio=$(printf '%s\n' "${ratios[@]}" | median)
largest=$(find "$media" -name '*_24mp.jpg' | head -1)
peak=$("$driver" 256 "$largest")
echo "one process, 24 MP file: $peak" >&2

velk_line="velk route: skipped (this tree has no thumbnail route yet)"
if ((route)); then
  port_in_use 3000 && { echo "thumbnails.sh: port 3000 is in use" >&2; exit 1; }
  build=$(build_velk "$root")
  "$root/tests/support/mariadb.sh" start "$work/db" >/dev/null
  mkdir -p "$work/cache"
  VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$work/db/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$work/db/password") \
    VELK_WATCH=0 VELK_STORAGE_ROOTS=$work VELK_CACHE_DIR=$work/cache "$build/velk" >"$work/velk.out" 2>"$work/velk.err" &
  velk_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/api/v1/health && break
    sleep 0.1
  done
  curl -sf -o /dev/null -X POST -d "{\"AbsolutePath\":\"$media/\"}" http://127.0.0.1:3000/api/v1/storages
  curl -sf -o /dev/null -X POST http://127.0.0.1:3000/api/v1/storages/1/scan
  # The records' own IDs (each record also carries its storage's).
  curl -sf "http://127.0.0.1:3000/api/v1/files?storage=1&limit=10000" |
    python3 -c 'import json, sys; print("\n".join(str(r["ID"]) for r in json.load(sys.stdin)))' >"$work/ids"
  # The scan queues the facts of every file on the same workers: let them finish first (at most 120 s).
  last=$(tail -1 "$work/ids")
  for _ in $(seq 1 1200); do
    curl -s "http://127.0.0.1:3000/api/v1/files/$last/media" | grep -q '"Status":"pending"' || break
    sleep 0.1
  done
  start=$(now)
  xargs -P "$cores" -I{} curl -s -o /dev/null -w '%{http_code}\n' \
    'http://127.0.0.1:3000/api/v1/files/{}/thumbnail?size=256' <"$work/ids" >"$work/codes"
  velk_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  velk_made=$(grep -c '^200$' "$work/codes" || true)
  velk_rate=$(rate "$velk_made" "$velk_seconds")
  ratio=$(awk -v v="$velk_rate" -v r="$ref_rate" 'BEGIN { printf "%.2f", v / r }')
  verdict=$(awk -v x="$ratio" 'BEGIN { print (x >= 0.9) ? "met" : "not met" }')
  velk_line="velk route: $velk_made of $(wc -l <"$work/ids") thumbnails (200) in ${velk_seconds} s: $velk_rate files/s, $ratio x the reference (target >= 0.9: $verdict)"
fi
peak_mib=$(sed -E 's/.*peak RSS ([0-9.]+) MiB.*/\1/' <<<"$peak")
peak_verdict=$(awk -v m="$peak_mib" 'BEGIN { print (m <= 150) ? "met" : "not met" }')
printf 'thumbnails of %d JPEGs (1-24 MP) at 256 px on %d cores, median of %d: vipsthumbnail %s files/s; velk decoders in-process %s files/s (median ratio %s); peak RSS on 24 MP %s MiB (target <= 150: %s)\n%s\n' \
  "$files" "$cores" "$reps" "$ref_rate" "$dec_rate" "$dec_ratio" \
  "$peak_mib" "$peak_verdict" "$velk_line"
