#!/usr/bin/env bash
# Checks packaging/velk.service with systemd-analyze verify, its ExecStart pointed at the built binary.
# Usage: unit_test.sh SOURCE_DIR VELK_BINARY. Exit 77: skipped (no systemd-analyze).
set -euo pipefail
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd); the unit was not verified"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/velk\$|ExecStart=$2|" "$1/packaging/velk.service" >"$work/velk.service"
grep -q "^ExecStart=$2\$" "$work/velk.service" || { echo "FAIL: ExecStart is not /usr/bin/velk"; exit 1; }
out=$(systemd-analyze verify "$work/velk.service" 2>&1) || { echo "FAIL: $out"; exit 1; }
[[ -z $out ]] || { echo "FAIL: systemd-analyze verify warns: $out"; exit 1; }
for option in Type=notify EnvironmentFile=/etc/velk/velk.env User=velk WorkingDirectory=/usr/share/velk \
  NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes; do
  grep -qx "$option" "$work/velk.service" || { echo "FAIL: the unit lacks $option"; exit 1; }
done
echo "velk.service verifies"
