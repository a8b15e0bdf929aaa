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

# Accounts: on once run.sh's own settings file says so (or VELK_AUTH is set). The first run in a terminal makes an
# admin and turns them on; without a terminal the service starts as before.
accounts_file=.data/accounts.env
setup_accounts() {
  if [ -z "${VELK_AUTH+set}" ] && [ -s "$accounts_file" ]; then
    VELK_AUTH=$(sed -n 's/^VELK_AUTH=//p' "$accounts_file")
    export VELK_AUTH
  fi
  [ -n "${VELK_AUTH+set}" ] && return 0
  if [ -t 0 ] && [ -t 2 ]; then
    local name
    printf 'run.sh: accounts keep the catalogue private. Name of the first admin [admin]: ' >&2
    read -r name || name=
    name=${name:-admin}
    if ./build/velk user add "$name" --role admin; then
      mkdir -p .data
      (umask 077 && printf 'VELK_AUTH=users\n' >"$accounts_file")
      export VELK_AUTH=users
      echo "run.sh: accounts are on (VELK_AUTH=users in $accounts_file); sign in as $name" >&2
      return 0
    fi
    echo "run.sh: no admin was made; accounts stay off for this run" >&2
    return 0
  fi
  echo "run.sh: accounts are off, every request is admitted; to turn them on, run ./run.sh once in a terminal" \
    "(or: ./build/velk user add NAME --role admin, then VELK_AUTH=users)" >&2
}

if [ -n "${VELK_DB_HOST:-}" ]; then
  setup_accounts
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
setup_accounts
announce_when_listening
./build/velk &
service_pid=$!
set +e
wait "$service_pid"
status=$?
service_pid=
exit "$status"
