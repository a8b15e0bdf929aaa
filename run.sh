#!/usr/bin/env bash
# Builds velk (Release, into build/) and runs it on port 3000. Without VELK_DB_HOST it starts a private
# MariaDB for the project (data under .data/, kept across runs) and points the service at it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${VELK_BUILD_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velk

# Somewhere to put media that the catalogue may take in: .data/media/ unless VELK_STORAGE_ROOTS says otherwise.
if [ -z "${VELK_STORAGE_ROOTS+set}" ]; then
  mkdir -p .data/media
  export VELK_STORAGE_ROOTS="$PWD/.data/media"
  echo "run.sh: storages may be made below $VELK_STORAGE_ROOTS" >&2
fi

# Thumbnails are kept below .data/cache unless VELK_CACHE_DIR says otherwise.
if [ -z "${VELK_CACHE_DIR+set}" ]; then
  mkdir -p .data/cache
  export VELK_CACHE_DIR="$PWD/.data/cache"
fi

# Says where the catalogue browser is once something answers on port 3000 (at most a minute of asking).
announce_when_listening() {
  (
    for _ in $(seq 300); do
      if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
        echo "run.sh: catalogue at http://localhost:3000/" >&2
        exit 0
      fi
      sleep 0.2
    done
  ) &
}

if [ -n "${VELK_DB_HOST:-}" ]; then
  announce_when_listening
  exec ./build/velk
fi

source scripts/embedded_db.sh
service_pid=
shutdown() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  [ -n "$service_pid" ] && wait "$service_pid" 2>/dev/null
  stop_embedded_db
}
trap shutdown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_embedded_db
announce_when_listening
./build/velk &
service_pid=$!
set +e
wait "$service_pid"
status=$?
service_pid=
exit "$status"
