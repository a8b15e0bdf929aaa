# shellcheck shell=bash
# Shared by the benchmark scripts: sourced, not run. `bench_name` (set by the script) names it in messages.
# shellcheck disable=SC2154

# require_tools TOOL...: stops the script when one of them is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool not found" >&2; exit 1; }
  done
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# can_own_network MARKER: true when the script may re-run itself in a network namespace of its own (root, the tools
# there, and not already re-run: MARKER is the variable the re-run sets).
can_own_network() {
  [[ $(id -u) -eq 0 && -z ${!1:-} ]] && command -v unshare >/dev/null && command -v ip >/dev/null
}

# rerun_in_own_network MARKER SCRIPT ARG...: replaces the script with itself in a new network namespace, whose
# loopback is private, so that velk's fixed port 3000 is free there.
rerun_in_own_network() {
  local marker=$1
  shift
  # shellcheck disable=SC2016
  exec env "$marker=1" unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

# build_velk ROOT [JOBS]: the Release build of velk in ROOT/build-bench (JOBS compilers at once, default one per
# core); prints the build directory.
build_velk() {
  local build=$1/build-bench
  cmake -S "$1" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${2:-$(nproc)}" --target velk >/dev/null
  echo "$build"
}

# stop_velk_and_db: for a script's EXIT trap: stops the velk whose PID is in $velk_pid (when set) and the private
# MariaDB under $work/db, then removes $work.
# start_bench NAME: a fresh $work directory for this run; on exit, whatever the reason, the velk and the database
# it started are stopped and $work goes, and the run's exit status is kept.
start_bench() {
  work=$(mktemp -d "/tmp/velk-$1-bench.XXXXXX")
  velk_pid=
  trap 'status=$?; set +e; stop_velk_and_db; exit "$status"' EXIT
}

stop_velk_and_db() {
  if [[ -n ${velk_pid:-} ]]; then
    kill "$velk_pid" 2>/dev/null || true
    wait "$velk_pid" 2>/dev/null || true
  fi
  "$root/tests/support/mariadb.sh" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
