#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its control fields and contents with dpkg-deb, unpacks it
# into a temporary root and runs the unpacked binary against the test database on port 3000.
# Usage: deb_test.sh BUILD_DIR   (VELK_TEST_DB_DIR names the private MariaDB). Exit 77: skipped.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
velk_pid=
cleanup() {
  if [[ -n $velk_pid ]] && kill -0 "$velk_pid" 2>/dev/null; then kill -KILL "$velk_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
deb="$work/out/velk_${version}_amd64.deb"
[[ -f $deb ]] || fail "no $deb; made: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == velk ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dep in adduser libmariadb3 libprometheus-cpp-core libsystemd0 libstdc++6 libc6; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/velk ./lib/systemd/system/velk.service ./etc/velk/velk.env ./usr/share/doc/velk/README.md \
  ./usr/share/doc/velk/openapi.yaml ./usr/share/velk/public/; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done

dpkg-deb -e "$deb" "$work/control"
grep -qxF /etc/velk/velk.env "$work/control/conffiles" || fail "velk.env is not a conffile"
[[ -x $work/control/postinst ]] && grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no system user"

dpkg-deb -x "$deb" "$work/root"
velk="$work/root/usr/bin/velk"
"$velk" --version | grep -qx "velk $version" || fail "--version: $("$velk" --version)"
# Every setting that --help lists is in the environment file, commented out.
for name in $("$velk" --help | awk '$1 ~ /^VELK_/ {print $1}'); do
  grep -q "^#$name=" "$work/root/etc/velk/velk.env" || fail "velk.env lacks #$name="
done

if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  echo "SKIP: port 3000 is in use by another program; the unpacked binary needs it free"
  exit 77
fi
db_dir=${VELK_TEST_DB_DIR:?VELK_TEST_DB_DIR must name the test database}
cd "$work/root/usr/share/velk"
VELK_DB_HOST=127.0.0.1 VELK_DB_PORT=$(cat "$db_dir/port") VELK_DB_USER=velk VELK_DB_PASSWORD=$(cat "$db_dir/password") \
  VELK_SHUTDOWN_GRACE=5 "$velk" >"$work/stdout" 2>"$work/stderr" &
velk_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:3000/api/v1/health && break
  kill -0 "$velk_pid" 2>/dev/null || { cat "$work/stdout" "$work/stderr"; fail "the unpacked binary ended"; }
  sleep 0.1
done
health=$(curl -s -w ' %{http_code}' http://127.0.0.1:3000/api/v1/health)
[[ $health == '{"status":"ok"}'$'\n'' 200' ]] || fail "health: $health"
kill -TERM "$velk_pid"
status=0
wait "$velk_pid" || status=$?
velk_pid=
[[ $status == 0 ]] || { cat "$work/stderr"; fail "exit status $status after SIGTERM"; }
grep -q 'shutdown: 0 requests finished, 0 cut off' "$work/stderr" || fail "no shutdown line: $(cat "$work/stderr")"
echo "package $deb: fields, contents and the unpacked binary are as they should be"
