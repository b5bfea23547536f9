#!/usr/bin/env bash
# The package holds exactly the files of files.txt, with their modes, all owned by root;
# every folder is root's and 0755; the maintainer scripts are there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
deb="$(find_package "$1")"

actual="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
expected="$(grep -v '^#' "$here/files.txt" | sort)"
check "file list, modes and owners" diff -u <(echo "$expected") <(echo "$actual")

bad_dirs="$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}')"
check "folders root's and 0755" test -z "$bad_dirs"

control="$(mktemp -d)"
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  check "$script present and executable" test -x "$control/$script"
done
check "autostart entry is a conffile" grep -qx /etc/xdg/autostart/sundrel-control.desktop "$control/conffiles"
check "depends on systemd" grep -q '^Depends:.*systemd' "$control/control"

[ "$failures" -eq 0 ]
