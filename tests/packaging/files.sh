#!/usr/bin/env bash
# Each package holds exactly the files of its list (files.txt for the service package
# sundrel, files-desktop.txt for sundrel-desktop), with their modes, all owned by root;
# every folder is root's and 0755; the maintainer scripts are there; the service package
# needs nothing of Qt and the desktop package needs the service package.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
deb="$(find_package "$1")"
desktop="$(find_desktop_package "$1")"

control="$(mktemp -d)"
trap 'rm -rf "$control"' EXIT
for pair in "$deb:files.txt" "$desktop:files-desktop.txt"; do
  package="${pair%%:*}"
  list="${pair##*:}"
  name="$(basename "$package")"
  actual="$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
  expected="$(grep -v '^#' "$here/$list" | sort)"
  check "$name: file list, modes and owners" diff -u <(echo "$expected") <(echo "$actual")
  bad_dirs="$(dpkg-deb -c "$package" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}')"
  check "$name: folders root's and 0755" test -z "$bad_dirs"
done

dpkg-deb -e "$deb" "$control/service"
for script in postinst prerm postrm; do
  check "$script present and executable" test -x "$control/service/$script"
done
check "service: depends on systemd" grep -q '^Depends:.*systemd' "$control/service/control"
for field in Provides Conflicts Replaces; do
  check "service: $field time-daemon" grep -qx "$field: time-daemon" "$control/service/control"
done
check "service: no Qt, no desktop" sh -c "! grep -Eq '^(Depends|Recommends):.*(qt6|libgl|libx11|pkexec)' '$control/service/control'"

dpkg-deb -e "$desktop" "$control/desktop"
check "desktop: autostart entry is a conffile" grep -qx /etc/xdg/autostart/sundrel-control.desktop "$control/desktop/conffiles"
version="$(dpkg-deb -f "$deb" Version)"
check "desktop: depends on sundrel (= $version)" grep -q "^Depends:.*sundrel (= $version)" "$control/desktop/control"
check "desktop: depends on Qt" grep -q '^Depends:.*libqt6widgets6' "$control/desktop/control"

[ "$failures" -eq 0 ]
