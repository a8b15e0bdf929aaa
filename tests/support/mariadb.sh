#!/usr/bin/env bash
# A private MariaDB server for the database tests.
#   mariadb.sh start DIR   set up DIR/data when missing, start mariadbd on a free 127.0.0.1 port, create the user
#                          velk (mysql_native_password) and the database velk; writes DIR/port, DIR/password and
#                          DIR/socket. Does nothing when the server of DIR already runs.
#   mariadb.sh stop DIR    stop that server (its PID only) and remove DIR.
set -euo pipefail

die() { echo "mariadb.sh: $*" >&2; exit 1; }

[[ $# -eq 2 ]] || die "usage: mariadb.sh start|stop DIR"
action=$1
dir=$2

# The server's PID when it is alive and really mariadbd, else nothing.
server_pid() {
  local pid
  [[ -f $dir/mariadb.pid ]] || [[ -f $dir/server.pid ]] || return 0
  pid=$(cat "$dir/mariadb.pid" 2>/dev/null || cat "$dir/server.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if [[ -r /proc/$pid/comm ]] && [[ $(cat "/proc/$pid/comm") == mariadbd* ]]; then echo "$pid"; fi
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

client() { mariadb --no-defaults --protocol=socket --socket="$socket" -uroot "$@"; }

start() {
  command -v mariadbd >/dev/null || [[ -x /usr/sbin/mariadbd ]] ||
    die "mariadbd not found: install the package mariadb-server"
  PATH=$PATH:/usr/sbin:/usr/bin
  for tool in mariadb-install-db mariadb mariadb-admin; do
    command -v "$tool" >/dev/null || die "$tool not found: install the packages mariadb-server and mariadb-client"
  done

  if [[ -n $(server_pid) && -f $dir/port && -f $dir/password ]]; then
    echo "mariadb.sh: already running on port $(cat "$dir/port")"
    return 0
  fi

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local as_root=()
  [[ $(id -u) -eq 0 ]] && as_root=(--user=root)

  # A Unix socket path is limited to about 107 bytes.
  socket=$dir/mysql.sock
  if (( ${#socket} > 100 )); then
    socket=$(mktemp -d /tmp/velk-mariadb.XXXXXX)/mysql.sock
  fi
  echo "$socket" >"$dir/socket"

  if [[ ! -d $dir/data ]]; then
    mariadb-install-db --no-defaults "${as_root[@]}" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; die "mariadb-install-db failed"; }
  fi

  local port tries
  for tries in 1 2 3 4 5; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    port_in_use "$port" && continue
    rm -f "$dir/mariadb.pid"
    mariadbd --no-defaults "${as_root[@]}" --datadir="$dir/data" --socket="$socket" --port="$port" \
      --bind-address=127.0.0.1 --pid-file="$dir/mariadb.pid" --general-log=1 --general-log-file="$dir/general.log" \
      --skip-name-resolve --innodb-buffer-pool-size=64M \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci >"$dir/mariadb.err" 2>&1 </dev/null &
    echo $! >"$dir/server.pid"
    local waited=0
    while (( waited < 600 )); do
      if mariadb-admin --no-defaults --protocol=socket --socket="$socket" -uroot ping >/dev/null 2>&1; then
        break 2
      fi
      [[ -d /proc/$(cat "$dir/server.pid") ]] || break
      sleep 0.1
      waited=$(( waited + 1 ))
    done
    if [[ -d /proc/$(cat "$dir/server.pid") ]]; then
      cat "$dir/mariadb.err" >&2
      die "mariadbd did not answer within 60 s"
    fi
    # It exited: most likely the port was taken meanwhile; try another one.
    grep -qi "address already in use" "$dir/mariadb.err" || { cat "$dir/mariadb.err" >&2; die "mariadbd exited"; }
  done
  [[ -n $(server_pid) ]] || die "could not start mariadbd on a free port"

  local password
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # sql_log_off keeps the password out of the general log.
  client <<SQL
SET SESSION sql_log_off = 1;
CREATE USER IF NOT EXISTS 'velk'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
CREATE USER IF NOT EXISTS 'velk'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
ALTER USER 'velk'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
ALTER USER 'velk'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
GRANT ALL PRIVILEGES ON *.* TO 'velk'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'velk'@'localhost' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS velk;
SQL
  (umask 077 && echo "$password" >"$dir/password")
  chmod 600 "$dir/password"
  echo "$port" >"$dir/port"
  echo "mariadb.sh: running on 127.0.0.1:$port (socket $socket)"
}

stop() {
  [[ -d $dir ]] || return 0
  local pid waited=0
  pid=$(server_pid)
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    while [[ -d /proc/$pid ]] && (( waited < 300 )); do
      sleep 0.1
      waited=$(( waited + 1 ))
    done
    if [[ -d /proc/$pid ]]; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
    fi
  fi
  if [[ -f $dir/socket ]]; then
    local socket_dir
    socket_dir=$(dirname "$(cat "$dir/socket")")
    [[ $socket_dir == /tmp/velk-mariadb.* ]] && rm -rf "$socket_dir"
  fi
  rm -rf "$dir"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) die "usage: mariadb.sh start|stop DIR" ;;
esac
