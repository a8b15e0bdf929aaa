#!/usr/bin/env bash
# Builds velk with its tests and runs all of them (unit and integration, against a private MariaDB that
# the test run starts and stops itself). `./test.sh --sanitize` builds with AddressSanitizer and UBSan.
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

build_dir=build-test
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  sanitize=ON
fi

jobs=$(nproc)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DVELK_BUILD_TESTS=ON -DVELK_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j"$jobs"

# Time-zone faults only show away from UTC.
export TZ=Europe/Berlin
cd "$build_dir"
exec ctest --output-on-failure --timeout 300 -j"$jobs"
