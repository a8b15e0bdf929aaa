#!/usr/bin/env bash
# Several velk instances over a three-node Galera cluster, built from deploy/ in network namespaces on one machine,
# under writers and readers while the faults of a real set-up happen one after another:
#   kill -9 the active database node, cut its link, kill -9 one velk, SIGTERM the other (each restarted after).
# After each fault: every acknowledged write is in the database exactly once, no RelativePath has two rows, every
# retried write has one row, no read returns a record after its delete was acknowledged, both instances list the
# same total as the database and all nodes hold the same rows.
# Prints one table of figures; exits 1 when a check fails, 77 when root, galera-4 or haproxy is missing.
#
#   cluster_test.sh SOURCE_DIR VELK_BINARY
#
# Everything lives on a bridge of its own (vkc-br, 10.213.77.0/24) that no address of the host is on; every
# process is stopped by its PID, and the namespaces, the bridge and the temporary directory are removed at the end.
set -uo pipefail

usage() { echo "usage: cluster_test.sh SOURCE_DIR VELK_BINARY" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
src=$(cd "$1" && pwd) || usage
velk_bin=$(realpath "$2") || usage

skip() { echo "cluster test skipped: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces)"
provider=/usr/lib/galera/libgalera_smm.so
[[ -f $provider ]] || skip "galera-4 is not installed ($provider missing)"
command -v haproxy >/dev/null || skip "haproxy is not installed"
PATH=$PATH:/usr/sbin:/usr/bin
for tool in mariadbd mariadb mariadb-admin mariadb-install-db mariadb-tzinfo-to-sql socat curl ip rsync; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
id mysql >/dev/null 2>&1 || skip "no mysql user (mariadb-server is not installed)"
[[ -x $velk_bin ]] || { echo "cluster test: no velk binary at $velk_bin" >&2; exit 1; }

readonly prefix=vkc net=10.213.77
readonly bridge=$prefix-br
readonly lb_ip=$net.10 velk1_ip=$net.11 velk2_ip=$net.12 dblb_ip=$net.20 client_ip=$net.100
db_ip() { echo "$net.2$1"; }
readonly db_password=cluster-test-password
# Bounds that keep the whole run under three minutes on two cores.
readonly writers=8 readers=2 steady_seconds=3 drain_seconds=15 settle_limit=40

for ns in $(ip netns list | awk '{print $1}'); do
  [[ $ns == "$prefix"-* ]] && { echo "cluster test: namespace $ns exists (another run?)" >&2; exit 1; }
done
ip link show "$bridge" >/dev/null 2>&1 && { echo "cluster test: link $bridge exists (another run?)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/velk-cluster.XXXXXX)
declare -A pid_of=()
namespaces=()
started=$SECONDS

log() { printf '[%3ds] %s\n' $((SECONDS - started)) "$*"; }
fail_now() { log "FAILED: $*"; exit 1; }

# Stops one recorded process by its PID: TERM, then KILL after 10 s.
stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  local status=$? name
  trap - EXIT INT TERM
  touch "$tmp/stop" "$tmp/hard-stop" 2>/dev/null
  for name in "${!pid_of[@]}"; do
    [[ $name == load-* ]] && stop_pid "${pid_of[$name]}"
  done
  for name in "${!pid_of[@]}"; do
    [[ $name == load-* ]] || stop_pid "${pid_of[$name]}"
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  ip link del "$bridge" 2>/dev/null
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    for f in "$tmp"/db*/error.log "$tmp"/velk*/velk.log "$tmp"/*.haproxy.log; do
      [[ -f $f ]] && { echo "== last lines of ${f#"$tmp"/}"; tail -n 15 "$f"; }
    done
    # VELK_CLUSTER_LOGS=DIR keeps the logs of a failed run.
    if [[ -n ${VELK_CLUSTER_LOGS:-} ]]; then
      mkdir -p "$VELK_CLUSTER_LOGS"
      (cd "$tmp" && find . \( -name '*.log' -o -name failures -o -name reads \) \
        -exec cp --parents {} "$VELK_CLUSTER_LOGS" \;)
    fi
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# run_in NS NAME CMD...: starts CMD in namespace NS in the background and records its PID under NAME. `ip netns
# exec` execs the command, so the PID is the command's own.
run_in() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$prefix-$ns" "$@" &
  pid_of[$name]=$!
}
in_ns() { local ns=$1; shift; ip netns exec "$prefix-$ns" "$@"; }

# wait_for SECONDS WHAT CMD...: polls CMD every 0.2 s until it succeeds.
wait_for() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail_now "$what did not happen within $limit s"
    sleep 0.2
  done
}

## The network: one bridge, one namespace per machine.
ip link add "$bridge" type bridge || fail_now "cannot create the bridge"
ip link set "$bridge" up
add_machine() {
  local name=$1 ip=$2
  ip netns add "$prefix-$name" || fail_now "cannot create namespace $prefix-$name"
  namespaces+=("$prefix-$name")
  ip link add "$prefix-$name-h" type veth peer name eth0 netns "$prefix-$name"
  ip link set "$prefix-$name-h" master "$bridge" up
  in_ns "$name" ip link set lo up
  in_ns "$name" ip addr add "$ip/24" dev eth0
  in_ns "$name" ip link set eth0 up
}
for i in 1 2 3; do add_machine "db$i" "$(db_ip "$i")"; done
add_machine dblb "$dblb_ip"
add_machine velk1 "$velk1_ip"
add_machine velk2 "$velk2_ip"
add_machine lb "$lb_ip"
add_machine client "$client_ip"

## The database nodes, from the shipped Galera settings.
sed -e "s/10\.0\.0\./$net./g" "$src/deploy/galera/60-velk-galera.cnf" >"$tmp/60-velk-galera.cnf"
for i in 1 2 3; do
  mkdir -p "$tmp/db$i"
  # The node's own lines come after the shipped file, so they win. mariabackup is not installed here, so a state
  # transfer (even an incremental one, which the script only confirms) goes through rsync. The node runs as mysql,
  # as packaged: rsync's daemon started by root would drop to "nobody" and could not write the data directory.
  cat >"$tmp/db$i/node.cnf" <<EOF
!include $tmp/60-velk-galera.cnf
[mariadbd]
user = mysql
datadir = $tmp/db$i/data
socket = $tmp/db$i/mysql.sock
pid-file = $tmp/db$i/mariadbd.pid
log-error = $tmp/db$i/error.log
port = 3306
bind-address = $(db_ip "$i")
skip-name-resolve
innodb_buffer_pool_size = 64M
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
wsrep_node_address = $(db_ip "$i")
wsrep_node_name = db$i
wsrep_sst_method = rsync
EOF
  printf '[client]\nuser = root\nsocket = %s\n' "$tmp/db$i/mysql.sock" >"$tmp/db$i/client.cnf"
  chown mysql:mysql "$tmp/db$i"
done
chmod 755 "$tmp"
node_sql() { local i=$1; shift; mariadb --defaults-file="$tmp/db$i/client.cnf" -N -B "$@"; }
node_status() { node_sql "$1" -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | awk '{print $2}'; }
node_synced() { [[ $(node_status "$1" wsrep_local_state) == 4 && $(node_status "$1" wsrep_cluster_size) == 3 ]]; }

start_node() {
  local i=$1
  shift
  run_in "db$i" "db$i" mariadbd --defaults-file="$tmp/db$i/node.cnf" "$@" </dev/null
}
node_answers() { mariadb-admin --defaults-file="$tmp/db$1/client.cnf" ping; }
stop_node_cleanly() {
  local i=$1
  mariadb-admin --defaults-file="$tmp/db$i/client.cnf" shutdown
  wait "${pid_of[db$i]}" 2>/dev/null
  unset "pid_of[db$i]"
}

# A new cluster's nodes start from one copy of the same data, so none needs a state transfer: db1 is set up alone,
# stopped cleanly, copied to db2 and db3 and bootstrapped again.
log "setting up the database"
mariadb-install-db --no-defaults --user=mysql --datadir="$tmp/db1/data" --auth-root-authentication-method=normal \
  --skip-test-db >"$tmp/db1/install.log" 2>&1 || { cat "$tmp/db1/install.log"; fail_now "mariadb-install-db"; }
# The shipped settings name the zone UTC, which needs the zone tables: load it with an offset first.
start_node 1 --wsrep-new-cluster --default-time-zone=+00:00
wait_for 60 "db1 starting" node_answers 1
{
  mariadb-tzinfo-to-sql /usr/share/zoneinfo/UTC UTC 2>/dev/null
  cat <<EOF
CREATE DATABASE velk;
CREATE USER 'velk'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('$db_password');
GRANT ALL ON velk.* TO 'velk'@'%';
EOF
} | node_sql 1 mysql || fail_now "creating the database"
stop_node_cleanly 1
for i in 2 3; do cp -a "$tmp/db1/data" "$tmp/db$i/data"; done
sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 0/' "$tmp/db2/data/grastate.dat" "$tmp/db3/data/grastate.dat"
start_node 1 --wsrep-new-cluster
wait_for 60 "db1 bootstrapping" node_answers 1
start_node 2
start_node 3
for i in 1 2 3; do wait_for 60 "db$i joining" node_synced "$i"; done

# The health agent of each node, as systemd's socket would run it: one process per connection.
cp "$src/deploy/galera/velk-galera-check" "$tmp/velk-galera-check"
chmod +x "$tmp/velk-galera-check"
for i in 1 2 3; do
  run_in "db$i" "check$i" env VELK_GALERA_CHECK_CNF="$tmp/db$i/client.cnf" \
    socat "TCP-LISTEN:9200,bind=$(db_ip "$i"),fork,reuseaddr" EXEC:"$tmp/velk-galera-check"
done

## The balancers, from the shipped configurations; a stats socket (a file of its own) shows the servers' states.
sed -e "s/10\.0\.0\.2\([123]\)/$net.2\1/g" "$src/deploy/haproxy/database.cfg" >"$tmp/database.cfg"
sed -e "s/10\.0\.0\.1\([12]\):/$net.1\1:/g" "$src/deploy/haproxy/velk.cfg" >"$tmp/velk.cfg"
printf 'global\n    stats socket %s mode 600\n' "$tmp/dblb.sock" >"$tmp/dblb-stats.cfg"
# HAProxy needs two descriptors per connection, and this machine's limit may be below what the shipped maxconn
# asks: the first maxconn read wins (HAProxy warns about the second).
printf 'global\n    stats socket %s mode 600\n    maxconn %d\n' "$tmp/lb.sock" $(($(ulimit -Hn) / 2 - 100)) \
  >"$tmp/lb-stats.cfg"
run_in dblb dblb haproxy -db -f "$tmp/dblb-stats.cfg" -f "$tmp/database.cfg" >"$tmp/dblb.haproxy.log" 2>&1
run_in lb lb haproxy -db -f "$tmp/lb-stats.cfg" -f "$tmp/velk.cfg" >"$tmp/lb.haproxy.log" 2>&1
# server_up SOCKET SERVER: HAProxy sees SERVER running (operational state 2).
server_up() {
  echo "show servers state" | socat - "UNIX-CONNECT:$1" 2>/dev/null | awk -v s="$2" '$4 == s && $6 == 2 {f=1} END {exit !f}'
}
wait_for 30 "the database balancer seeing db1" server_up "$tmp/dblb.sock" db1

## The instances, with the shipped drop-in's settings; the storage root is one directory, the same path for both.
mkdir -p "$tmp/media" "$tmp/velk1" "$tmp/velk2"
velk_env=()
while IFS= read -r line; do
  for pair in ${line#Environment=}; do
    pair=${pair//10.0.0.20/$dblb_ip}
    velk_env+=("${pair//\/srv\/media\//$tmp/media/}")
  done
done < <(grep '^Environment=' "$src/deploy/systemd/velk.service.d/cluster.conf")
velk_env+=(VELK_DB_USER=velk VELK_DB_PASSWORD=$db_password TZ=Europe/Berlin)
# The load writes records of files that are not on disk, which the watcher's syncs would rightly remove: this test
# is about the writes and their fail-over, so the instances do not watch.
velk_env+=(VELK_WATCH=0)
start_velk() {
  local n=$1
  # The static directory "public" is found in the working directory.
  ln -sfn "$src/public" "$tmp/velk$n/public"
  (cd "$tmp/velk$n" && exec ip netns exec "$prefix-velk$n" env "${velk_env[@]}" "$velk_bin" >>velk.log 2>&1 </dev/null) &
  pid_of[velk$n]=$!
}
velk_healthy() { in_ns client curl -fsS --max-time 2 "http://$1:3000/api/v1/health"; }
start_velk 1
wait_for 30 "velk1 starting" velk_healthy "$velk1_ip"
start_velk 2
wait_for 30 "velk2 starting" velk_healthy "$velk2_ip"
for s in velk1 velk2; do wait_for 30 "the balancer seeing $s" server_up "$tmp/lb.sock" "$s"; done
node_sql 1 velk -e "INSERT INTO storages (created_at, updated_at, absolute_path) VALUES (NOW(), NOW(), '$tmp/media/')"
storage_id=$(node_sql 1 velk -e "SELECT MAX(id) FROM storages")
log "cluster up: 3 database nodes, 2 instances, 2 balancers"

## The load: writers that repeat a create with its own key until it is acknowledged, and readers.
# Each writer appends "key path id tries time replayed" for each acknowledged write (replayed: 1 when the reply
# was the stored one, which the balancer's own repeats also bring), "time status" for each failed attempt.
writer() {
  local w=$1 phase=$2 n=0 key path reply status code id tries body replayed
  local out=$tmp/$phase/writer$w
  while [[ ! -e $tmp/$phase/stop ]]; do
    n=$((n + 1))
    key="$phase-w$w-$n-$RANDOM$RANDOM"
    path="cluster/$phase/w$w/$n.txt"
    body="{\"StorageID\":$storage_id,\"RelativePath\":\"$path\"}"
    tries=0
    while :; do
      tries=$((tries + 1))
      # One process per attempt (curl): on a loaded machine forks are what the writers wait for.
      reply=$(curl -sS -w '\n%{http_code} %header{idempotent-replayed}' --connect-timeout 2 --max-time 10 -X POST \
        -H "Idempotency-Key: \"$key\"" -H 'Content-Type: application/json' -d "$body" \
        "http://$lb_ip/api/v1/files" 2>/dev/null)
      status=${reply##*$'\n'}
      code=${status%% *}
      if [[ $code == 201 ]]; then
        id=none
        [[ $reply =~ ^\{[[:space:]]*\"ID\":\ ([0-9]+) ]] && id=${BASH_REMATCH[1]}
        replayed=0
        [[ ${status#* } == true ]] && replayed=1
        echo "$key $path $id $tries $EPOCHREALTIME $replayed" >>"$out.acks"
        break
      fi
      echo "$EPOCHREALTIME ${code:-000}" >>"$out.failures"
      if [[ -e $tmp/$phase/hard-stop ]]; then
        echo "$key $path" >>"$out.unacked"
        break
      fi
      sleep 0.2
    done
  done
}
# Deletes every other record that writer 1 had acknowledged, repeating each DELETE until it is acknowledged (a 404
# after an attempt that got no answer means that attempt did it); appends "id time" for each acknowledged delete.
deleter() {
  local phase=$1 line=1 ack id code tries
  local out=$tmp/$phase/deleter
  while [[ ! -e $tmp/$phase/stop ]]; do
    ack=$(sed -n "${line}p" "$tmp/$phase/writer1.acks" 2>/dev/null)
    if [[ -z $ack ]]; then
      sleep 0.1
      continue
    fi
    line=$((line + 2))
    id=$(echo "$ack" | awk '{print $3}')
    tries=0
    while :; do
      tries=$((tries + 1))
      code=$(curl -sS -o /dev/null -w '%{http_code}' --connect-timeout 2 --max-time 10 -X DELETE \
        "http://$lb_ip/api/v1/files/$id" 2>/dev/null)
      if [[ $code == 204 ]] || [[ $code == 404 && $tries -gt 1 ]]; then
        echo "$id $EPOCHREALTIME" >>"$out.deletes"
        break
      fi
      echo "$EPOCHREALTIME ${code:-000}" >>"$out.failures"
      [[ -e $tmp/$phase/hard-stop ]] && break
      sleep 0.2
    done
    sleep 0.1
  done
}
# Reads a page of the listing and the record deleted last, in turn; appends "time status ok" (ok: 1 for the
# expected answer) for each read, and "id" to .stale for a deleted record that a read begun after the delete's
# acknowledgement still returned.
reader() {
  local r=$1 phase=$2 code deleted id
  local out=$tmp/$phase/reader$r
  while [[ ! -e $tmp/$phase/stop ]]; do
    code=$(curl -sS -o /dev/null -w '%{http_code}' --connect-timeout 2 --max-time 10 \
      "http://$lb_ip/api/v1/files?storage=$storage_id&limit=20" 2>/dev/null)
    echo "$EPOCHREALTIME ${code:-000} $([[ $code == 200 ]] && echo 1 || echo 0)" >>"$out.reads"
    deleted=$(tail -n 1 "$tmp/$phase/deleter.deletes" 2>/dev/null)
    if [[ -n $deleted ]]; then
      id=${deleted%% *}
      code=$(curl -sS -o /dev/null -w '%{http_code}' --connect-timeout 2 --max-time 10 \
        "http://$lb_ip/api/v1/files/$id" 2>/dev/null)
      echo "$EPOCHREALTIME ${code:-000} $([[ $code == 404 ]] && echo 1 || echo 0)" >>"$out.reads"
      [[ $code == 200 ]] && echo "$id" >>"$out.stale"
    fi
    sleep 0.05
  done
}
start_load() {
  local phase=$1 w r
  mkdir -p "$tmp/$phase"
  echo "$EPOCHREALTIME" >"$tmp/$phase/start"
  for ((w = 1; w <= writers; w++)); do
    in_ns client bash -c "$(declare -f writer); tmp=$tmp lb_ip=$lb_ip storage_id=$storage_id; writer $w $phase" &
    pid_of[load-$phase-w$w]=$!
  done
  in_ns client bash -c "$(declare -f deleter); tmp=$tmp lb_ip=$lb_ip; deleter $phase" &
  pid_of[load-$phase-d]=$!
  for ((r = 1; r <= readers; r++)); do
    in_ns client bash -c "$(declare -f reader); tmp=$tmp lb_ip=$lb_ip storage_id=$storage_id; reader $r $phase" &
    pid_of[load-$phase-r$r]=$!
  done
}
# Stops new writes; a write in progress keeps being repeated for a while, then counts as unacknowledged.
stop_load() {
  local phase=$1 name deadline
  touch "$tmp/$phase/stop"
  echo "$EPOCHREALTIME" >"$tmp/$phase/end"
  deadline=$((SECONDS + drain_seconds))
  for name in "${!pid_of[@]}"; do
    [[ $name == load-$phase-* ]] || continue
    while kill -0 "${pid_of[$name]}" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  done
  touch "$tmp/$phase/hard-stop"
  for name in "${!pid_of[@]}"; do
    [[ $name == load-$phase-* ]] || continue
    stop_pid "${pid_of[$name]}"
    unset "pid_of[$name]"
  done
}

## The checks after each fault.
failed=0
check_fail() { log "CHECK FAILED ($1): $2"; failed=1; }
db_sql() { in_ns client mariadb --no-defaults -h "$dblb_ip" -P 3307 -uvelk -p"$db_password" -N -B velk "$@"; }
listing_total() {
  in_ns client curl -fsS --max-time 30 "http://$1:3000/api/v1/files?storage=$storage_id" | grep -c '^  "RelativePath"'
}
table=()
check_phase() {
  local phase=$1 acked retried replayed lost deletes stale dup retried_bad unacked_extra writes failures reads reads_ok
  local gap total1 total2 all_rows node_rows stop_failures limit i
  cat "$tmp/$phase"/writer*.acks >"$tmp/$phase/acks" 2>/dev/null || : >"$tmp/$phase/acks"
  cat "$tmp/$phase"/writer*.unacked >"$tmp/$phase/unacked" 2>/dev/null || : >"$tmp/$phase/unacked"
  cat "$tmp/$phase"/writer*.failures >"$tmp/$phase/failures" 2>/dev/null || : >"$tmp/$phase/failures"
  cat "$tmp/$phase"/reader*.reads >"$tmp/$phase/reads" 2>/dev/null || : >"$tmp/$phase/reads"
  cat "$tmp/$phase"/reader*.stale >"$tmp/$phase/stale" 2>/dev/null || : >"$tmp/$phase/stale"
  cat "$tmp/$phase/deleter.deletes" >"$tmp/$phase/deletes" 2>/dev/null || : >"$tmp/$phase/deletes"
  cat "$tmp/$phase/deleter.failures" >>"$tmp/$phase/failures" 2>/dev/null
  db_sql -e "SELECT relative_path, id, deleted_at IS NOT NULL FROM files WHERE relative_path LIKE 'cluster/$phase/%'" \
    >"$tmp/$phase/rows" || { check_fail "$phase" "the database does not answer through the balancer"; return; }
  acked=$(wc -l <"$tmp/$phase/acks")
  retried=$(awk '$4 > 1' "$tmp/$phase/acks" | wc -l)
  replayed=$(awk '$6 == 1' "$tmp/$phase/acks" | wc -l)
  # Acknowledged writes whose path has not exactly one row, or whose row has another ID than the reply gave, or
  # is deleted without an acknowledged delete.
  lost=$(awk 'FILENAME ~ /deletes$/ { gone[$1] = 1; next } FILENAME ~ /rows$/ { n[$1]++; id[$1] = $2; del[$1] = $3; next }
    !(n[$2] == 1 && id[$2] == $3 && (del[$2] == 1) == (gone[$3] == 1))' \
    "$tmp/$phase/deletes" "$tmp/$phase/rows" "$tmp/$phase/acks" | wc -l)
  deletes=$(wc -l <"$tmp/$phase/deletes")
  stale=$(wc -l <"$tmp/$phase/stale")
  dup=$(awk '{n[$1]++} END {d = 0; for (p in n) if (n[p] > 1) d++; print d}' "$tmp/$phase/rows")
  retried_bad=$(awk 'NR == FNR { n[$1]++; next } $4 > 1 && n[$2] != 1' "$tmp/$phase/rows" "$tmp/$phase/acks" | wc -l)
  # Rows that no acknowledged or unacknowledged write explains.
  unacked_extra=$(awk 'FILENAME ~ /acks$|unacked$/ { known[$2] = 1; next } !known[$1]' \
    "$tmp/$phase/acks" "$tmp/$phase/unacked" "$tmp/$phase/rows" | wc -l)
  failures=$(wc -l <"$tmp/$phase/failures")
  writes=$((acked + $(wc -l <"$tmp/$phase/unacked")))
  reads=$(wc -l <"$tmp/$phase/reads")
  reads_ok=$(awk '$3 == 1' "$tmp/$phase/reads" | wc -l)
  reads_total=$((reads_total + reads))
  reads_ok_total=$((reads_ok_total + reads_ok))
  gap=$(awk '{print $5}' "$tmp/$phase/acks" | cat "$tmp/$phase/start" - "$tmp/$phase/end" | sort -n |
    awk 'NR > 1 && $1 - prev > g { g = $1 - prev } { prev = $1 } END { printf "%.2f", g }')
  total1=$(listing_total "$velk1_ip") || total1=error
  total2=$(listing_total "$velk2_ip") || total2=error
  all_rows=$(db_sql -e "SELECT COUNT(*) FROM files WHERE deleted_at IS NULL AND storage_id = $storage_id")
  node_rows=""
  for i in 1 2 3; do
    node_rows+="$(node_sql "$i" velk -e "SELECT COUNT(*), COUNT(deleted_at) FROM files" 2>/dev/null | tr '\t' / ||
      echo down) "
  done

  ((lost == 0)) || check_fail "$phase" "$lost acknowledged writes are not in the database exactly once"
  ((dup == 0)) || check_fail "$phase" "$dup paths have more than one row"
  ((retried_bad == 0)) || check_fail "$phase" "$retried_bad retried writes have not exactly one row"
  ((unacked_extra == 0)) || check_fail "$phase" "$unacked_extra rows belong to no write"
  ((stale == 0)) || check_fail "$phase" "$stale reads returned a record after its delete was acknowledged"
  ((deletes > 0)) || check_fail "$phase" "no delete was acknowledged"
  ((acked > 0)) || check_fail "$phase" "no write was acknowledged"
  grep -q ' 422$' "$tmp/$phase/failures" && check_fail "$phase" "a repeat with its own key was refused with 422"
  [[ $total1 == "$all_rows" && $total2 == "$all_rows" ]] ||
    check_fail "$phase" "listing totals differ: velk1 $total1, velk2 $total2, database $all_rows"
  [[ $(echo $node_rows | tr ' ' '\n' | sort -u | wc -l) -eq 1 ]] ||
    check_fail "$phase" "the nodes hold different numbers of rows: $node_rows"
  limit=${gap_limit[$phase]:-}
  if [[ -n $limit ]] && awk -v g="$gap" -v l="$limit" 'BEGIN {exit !(g > l)}'; then
    check_fail "$phase" "longest write gap $gap s exceeds $limit s"
  fi
  if [[ $phase == velk-sigterm ]]; then
    stop_failures=$(awk '$3 != 1' "$tmp/$phase/reads" | cat "$tmp/$phase/failures" - |
      awk -v from="$(cat "$tmp/$phase/stop-start")" -v to="$(cat "$tmp/$phase/stop-end")" '$1 >= from && $1 <= to' |
      wc -l)
    log "  requests failed between SIGTERM and the restart: $stop_failures"
    ((stop_failures == 0)) || check_fail "$phase" "$stop_failures requests failed at the balancer during a graceful stop"
  fi
  table+=("$(printf '%-14s %6d %6d %7d %8d %5d %4d %7d %5d %8d %7s %11s %8s' "$phase" "$writes" "$acked" "$retried" \
    "$replayed" "$lost" "$dup" "$deletes" "$stale" "$failures" "$gap" "$reads_ok/$reads" "$total1")")
  log "$phase: $acked acknowledged, $retried retried, $failures failed attempts, longest gap $gap s"
  # The statuses of the failures, as "count status" pairs (000: no reply).
  [[ -s $tmp/$phase/failures ]] &&
    log "  failed writes and deletes by status: $(awk '{print $2}' "$tmp/$phase/failures" | sort | uniq -c | xargs)"
  awk '$3 != 1 {print $2}' "$tmp/$phase/reads" | sort | uniq -c | xargs | sed 's/^./  failed reads by status: &/;t;d' |
    while IFS= read -r line; do log "$line"; done
}
reads_total=0
reads_ok_total=0
declare -A gap_limit=([db-kill]=7 [db-link-cut]=7 [velk-kill]=1 [velk-sigterm]=1)

settle() {
  local i
  for i in 1 2 3; do wait_for "$settle_limit" "db$i synced" node_synced "$i"; done
  wait_for "$settle_limit" "the database balancer seeing db1" server_up "$tmp/dblb.sock" db1
  for s in velk1 velk2; do wait_for "$settle_limit" "the balancer seeing $s" server_up "$tmp/lb.sock" "$s"; done
}

# A node killed with -9 starts again from the position its own data holds, as systemd's galera_recovery does, so
# that it catches up from the others' write-set cache (IST) instead of copying everything.
restart_node() {
  local i=$1 position
  mariadbd --defaults-file="$tmp/db$i/node.cnf" --wsrep-recover --log-error="$tmp/db$i/recover.log" >/dev/null 2>&1
  position=$(sed -n 's/.*WSREP: Recovered position: *\([^ ]*\).*/\1/p' "$tmp/db$i/recover.log" | tail -n 1)
  if [[ -n $position ]]; then start_node "$i" --wsrep-start-position="$position"; else start_node "$i"; fi
}

phase_db_kill() {
  kill -KILL "${pid_of[db1]}"
  wait "${pid_of[db1]}" 2>/dev/null
  unset "pid_of[db1]"
  sleep 8
  restart_node 1
}
phase_db_link_cut() {
  ip link set "$prefix-db1-h" down
  sleep 10
  ip link set "$prefix-db1-h" up
}
phase_velk_kill() {
  kill -KILL "${pid_of[velk1]}"
  wait "${pid_of[velk1]}" 2>/dev/null
  unset "pid_of[velk1]"
  sleep 3
  start_velk 1
}
phase_velk_sigterm() {
  local status
  echo "$EPOCHREALTIME" >"$tmp/velk-sigterm/stop-start"
  kill -TERM "${pid_of[velk2]}"
  wait "${pid_of[velk2]}"
  status=$?
  unset "pid_of[velk2]"
  ((status == 0)) || check_fail velk-sigterm "velk2 exited with status $status after SIGTERM"
  sleep 2
  # Until here: the stop. The restart after it runs the schema migration, whose DDL may abort a write elsewhere.
  echo "$EPOCHREALTIME" >"$tmp/velk-sigterm/stop-end"
  start_velk 2
}

for phase in db-kill db-link-cut velk-kill velk-sigterm; do
  log "phase $phase"
  start_load "$phase"
  sleep "$steady_seconds"
  "phase_${phase//-/_}"
  settle
  sleep "$steady_seconds"
  stop_load "$phase"
  check_phase "$phase"
done

echo
echo "phase          writes  acked retried replayed  lost  dup deletes stale failures  gap(s)       reads  listing"
printf '%s\n' "${table[@]}"
availability=$(awk -v ok="$reads_ok_total" -v all="$reads_total" 'BEGIN {printf "%.3f", all ? 100 * ok / all : 0}')
echo "read availability: $reads_ok_total/$reads_total = $availability%; run took $((SECONDS - started)) s"
awk -v a="$availability" 'BEGIN {exit !(a < 99.9)}' && check_fail run "read availability $availability% is below 99.9%"
((failed == 0)) || { echo "cluster test: FAILED"; exit 1; }
echo "cluster test: passed"
