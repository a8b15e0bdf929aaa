# The embedded default database for ./run.sh: a private MariaDB server under .data/mariadb, bound to
# loopback, data kept across runs. Sourced; defines start_embedded_db and stop_embedded_db.

EMBEDDED_DB_DIR=${EMBEDDED_DB_DIR:-.data/mariadb}
EMBEDDED_DB_PID=

_port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

_pick_port() {
  local port=3306
  while _port_taken "$port"; do
    port=$((20000 + RANDOM % 20000))
  done
  echo "$port"
}

_admin_user() { id -un; }

# The zone the service's local times follow: TZ, else the system's.
_system_zone() {
  if [ -n "${TZ:-}" ]; then
    echo "${TZ#:}"
  elif [ -s /etc/timezone ]; then
    cat /etc/timezone
  else
    readlink -f /etc/localtime 2>/dev/null | sed 's|.*/zoneinfo/||'
  fi
}

# start_embedded_db: starts the server and exports VELK_DB_HOST, VELK_DB_PORT, VELK_DB_USER, VELK_DB_PASSWORD.
start_embedded_db() {
  mkdir -p "$EMBEDDED_DB_DIR"
  local dir
  dir=$(cd "$EMBEDDED_DB_DIR" && pwd)
  local first_start=0
  chmod 700 "$dir"
  local user_args=()
  [ "$(id -u)" -eq 0 ] && user_args=(--user=root)
  if [ ! -d "$dir/data/mysql" ]; then
    first_start=1
    mariadb-install-db --no-defaults --datadir="$dir/data" --skip-test-db --auth-root-authentication-method=socket \
      "${user_args[@]}" >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  fi
  local port
  port=$(_pick_port)
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysql.sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$dir/mariadb.pid" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --log-error="$dir/mariadb.err" "${user_args[@]}" </dev/null >/dev/null 2>&1 &
  EMBEDDED_DB_PID=$!
  local i
  for i in $(seq 1 120); do
    if mariadb-admin --no-defaults --socket="$dir/mysql.sock" -u"$(_admin_user)" ping >/dev/null 2>&1; then break; fi
    if ! kill -0 "$EMBEDDED_DB_PID" 2>/dev/null; then
      echo "The embedded MariaDB did not start; see $dir/mariadb.err" >&2
      return 1
    fi
    sleep 0.5
  done
  # With time_zone=SYSTEM the server converts every TIMESTAMP through the C library under one process-wide lock;
  # the same zone by name gives the same values without it. The zone tables are loaded once, on the first start.
  if [ $first_start -eq 1 ]; then
    mariadb-tzinfo-to-sql /usr/share/zoneinfo 2>/dev/null |
      mariadb --no-defaults --socket="$dir/mysql.sock" -u"$(_admin_user)" mysql >/dev/null 2>&1 || true
  fi
  local zone
  zone=$(_system_zone)
  if [ -n "$zone" ]; then
    mariadb --no-defaults --socket="$dir/mysql.sock" -u"$(_admin_user)" \
      -e "SET GLOBAL time_zone = '${zone//\'/}'" >/dev/null 2>&1 || true
  fi
  if [ $first_start -eq 1 ] || [ ! -s "$dir/password" ]; then
    local password
    password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    (umask 077 && printf '%s' "$password" >"$dir/password")
    mariadb --no-defaults --socket="$dir/mysql.sock" -u"$(_admin_user)" <<SQL
CREATE DATABASE IF NOT EXISTS velk;
CREATE USER IF NOT EXISTS 'velk'@'127.0.0.1';
CREATE USER IF NOT EXISTS 'velk'@'localhost';
ALTER USER 'velk'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
ALTER USER 'velk'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
GRANT ALL PRIVILEGES ON velk.* TO 'velk'@'127.0.0.1';
GRANT ALL PRIVILEGES ON velk.* TO 'velk'@'localhost';
SQL
  fi
  export VELK_DB_HOST=127.0.0.1
  export VELK_DB_PORT=$port
  export VELK_DB_USER=velk
  VELK_DB_PASSWORD=$(cat "$dir/password")
  export VELK_DB_PASSWORD
  echo "Embedded MariaDB (pid $EMBEDDED_DB_PID) on 127.0.0.1:$port, data in $dir" >&2
}

stop_embedded_db() {
  [ -n "$EMBEDDED_DB_PID" ] || return 0
  kill "$EMBEDDED_DB_PID" 2>/dev/null || true
  local i
  for i in $(seq 1 60); do
    kill -0 "$EMBEDDED_DB_PID" 2>/dev/null || break
    sleep 0.5
  done
  kill -9 "$EMBEDDED_DB_PID" 2>/dev/null || true
  EMBEDDED_DB_PID=
}
