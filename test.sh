#!/usr/bin/env bash
# Builds velk with its tests and runs all of them (unit and integration, against a private MariaDB that
# the test run starts and stops itself). `./test.sh --sanitize` builds with AddressSanitizer and UBSan.
# `./test.sh --fuzz SECONDS` builds the fuzz targets with clang and runs each for SECONDS, all at once; what they
# find goes to build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${VELK_BUILD_PACKAGES[@]}" "${VELK_TEST_PACKAGES[@]}" "${VELK_BROWSER_PACKAGES[@]}"
command -v npm >/dev/null || ensure_packages npm
# The browser test's npm packages, exactly as the lockfile pins them.
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
   ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.velk-lock; then
  npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
  cp tests/browser/package-lock.json tests/browser/node_modules/.velk-lock
fi

jobs=$(nproc)

if [ "${1:-}" = "--fuzz" ]; then
  seconds=${2:?usage: ./test.sh --fuzz SECONDS}
  ensure_packages "${VELK_FUZZ_PACKAGES[@]}"
  CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j"$jobs"
  pids=()
  for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    # New inputs go to a corpus in the build tree; the seeds in the repository stay as they are.
    mkdir -p "build-fuzz/corpus/$name" "build-fuzz/crashes/$name"
    (cd "build-fuzz/crashes/$name" &&
      ../../velk_"$name"_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
        "../../corpus/$name" "../../../$seeds" >"../../fuzz-$name.log" 2>&1) &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  for log in build-fuzz/fuzz-*.log; do
    echo "== $log"
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|SUMMARY|==[0-9]+==ERROR)' "$log" || true
  done
  exit "$failed"
fi

build_dir=build-test
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  sanitize=ON
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DVELK_BUILD_TESTS=ON -DVELK_SANITIZE="$sanitize" \
  -DVELK_WERROR=ON -DVELK_CHECK_FORMAT=ON >/dev/null
cmake --build "$build_dir" -j"$jobs"

# Time-zone faults only show away from UTC.
export TZ=Europe/Berlin
cd "$build_dir"
exec ctest --output-on-failure --timeout 300 -j"$jobs"
