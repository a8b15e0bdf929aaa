#!/usr/bin/env bash
# Thumbnail making through velk's decoder workers (confined `velk media-worker` processes, the file handed over as a
# descriptor, the thumbnail sent back over the worker protocol) against Debian's `vipsthumbnail` in parallel: N
# mixed JPEGs (default 200, 1 to 24 MP at 3:2), 256 px WebP, cold, on all cores.
#   bench/media_workers.sh [--files N] [--skip-install]
# Also prints the round trip of one facts job on a small JPEG from one caller. Needs no network and no database.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
files=200
install=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    *) echo "usage: bench/media_workers.sh [--files N] [--skip-install]" >&2; exit 2 ;;
  esac
done
[[ $files =~ ^[1-9][0-9]*$ ]] || { echo "media_workers.sh: --files needs a number" >&2; exit 2; }
if ((install)); then
  source "$root/scripts/packages.sh"
  ensure_packages "${VELK_BUILD_PACKAGES[@]}" libvips-tools
fi
require_tools vips vipsthumbnail
cores=$(nproc)
work=$(mktemp -d /tmp/velk-media-workers-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${VELK_BENCH_JOBS:-$cores}" --target velk velk_media_workers_bench >/dev/null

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
cat "$media"/*.jpg >/dev/null  # both sides read from the page cache

now() { date +%s.%N; }
start=$(now)
find "$media" -name '*.jpg' -print0 |
  VIPS_CONCURRENCY=1 xargs -0 -P "$cores" -n 4 vipsthumbnail --size 256 -o "$work/ref/%s.webp[Q=80,strip]"
ref_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
ref_made=$(find "$work/ref" -name '*.webp' | wc -l)
ref_rate=$(awk -v n="$ref_made" -v s="$ref_seconds" 'BEGIN { printf "%.1f", n / s }')
echo "reference vipsthumbnail: $ref_made thumbnails in $ref_seconds s on $cores cores: $ref_rate files/s"

# The smallest photo first: the facts round trip is timed on it.
mapfile -t photos < <(ls "$media"/*_1mp.jpg; ls "$media"/*.jpg | grep -v '_1mp.jpg')
out=$("$build/velk_media_workers_bench" "$build/velk" "$cores" 256 "${photos[@]}")
echo "$out"
rate=$(sed -nE 's/.*: ([0-9.]+) files\/s$/\1/p' <<<"$out")
awk -v v="$rate" -v r="$ref_rate" 'BEGIN { printf "workers / reference: %.2f x (target >= 0.9: %s)\n", v / r, (v / r >= 0.9) ? "met" : "not met" }'
