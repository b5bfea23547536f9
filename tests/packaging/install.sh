#!/usr/bin/env bash
# Installs the package into a private root with the real dpkg (--root, maintainer scripts
# run chrootless with DPKG_ROOT set, as Debian's bootstrap tools do), checks what the
# scripts set up, runs the installed service as its own user against chronyd in a
# network namespace of its own (loopback only), lets root write the database the way
# the configuration program does, then removes and purges the package.
# Nothing of the real system is touched: no unit of the host, no user, no clock.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
deb="$(find_package "$1")"
desktop="$(find_desktop_package "$1")"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (dpkg --root, a network namespace, a second user)" >&2
  exit 77
fi

work="$(mktemp -d /tmp/sdr-pkg.XXXXXX)"
chmod 0755 "$work"
R="$work/root"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/log" "$R/etc"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
host_state() {
  sha256sum /etc/passwd /etc/group
  ls -la /etc/systemd/system /etc/systemd/system/multi-user.target.wants 2>/dev/null
  ls /lib/systemd/system/SdrSvc.service /usr/bin/SdrService 2>/dev/null || true
}
host_before="$(host_state)"

pkg() { dpkg --root="$R" --force-script-chrootless --force-depends --log=/dev/null "$@"; }

echo "== install"
pkg -i "$deb"
check "installed" sh -c "dpkg --root='$R' -s sundrel | grep -qx 'Status: install ok installed'"
check "programs in /usr/bin" test -x "$R/usr/bin/SdrService"
user_line="$(grep '^_sundrel:' "$R/etc/passwd" || true)"
uid="$(echo "$user_line" | cut -d: -f3)"
gid="$(echo "$user_line" | cut -d: -f4)"
check "system user _sundrel: $user_line" sh -c "[ -n '$uid' ] && [ '$uid' -gt 0 ] && [ '$uid' -lt 1000 ]"
check "user has no login shell" sh -c "echo '$user_line' | grep -q ':/var/lib/sundrel:/usr/sbin/nologin$'"
check "data folder the user's, 0700" test "$(stat -c '%u %g %a' "$R/var/lib/sundrel")" = "$uid $gid 700"
check "unit enabled" test "$(readlink "$R/etc/systemd/system/multi-user.target.wants/SdrSvc.service")" = /lib/systemd/system/SdrSvc.service
check "timedatectl finds the unit" grep -qx SdrSvc.service "$R/usr/lib/systemd/ntp-units.d/60-sundrel.list"
# The unit as installed, with the program and the manual page behind Documentation=
# found in the private root (verify looks for both on this machine).
mkdir -p "$work/verify"
sed "s|^ExecStart=/usr/bin/SdrService$|ExecStart=$R/usr/bin/SdrService|" \
  "$R/lib/systemd/system/SdrSvc.service" >"$work/verify/SdrSvc.service"
check "systemd-analyze verify" env MANPATH="$R/usr/share/man" \
  systemd-analyze verify "$work/verify/SdrSvc.service"
check "host untouched by install" test "$(host_state)" = "$host_before"

echo "== the installed service as its own user, loopback only"
bash "$here/run-as-user.sh" "$R" "$uid" "$gid" "$work" || failures=$((failures + 1))

echo "== the desktop package"
pkg -i "$desktop"
check "desktop installed" sh -c "dpkg --root='$R' -s sundrel-desktop | grep -qx 'Status: install ok installed'"
for program in SdrControl SdrConfig; do
  check "$program --version without a display" sh -c \
    "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '$R/usr/bin/$program' --version | grep -q '^$program '"
  check "$program --help without a display" sh -c \
    "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '$R/usr/bin/$program' --help | grep -q '^Usage: $program'"
  rc=0
  out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$R/usr/bin/$program" 2>&1)" || rc=$?
  check "$program without a display: one line and exit 1 ($rc: $out)" \
    sh -c "[ $rc -eq 1 ] && [ \"\$(printf '%s\n' \"\$1\" | wc -l)\" -eq 1 ] && printf '%s' \"\$1\" | grep -q 'no display'" _ "$out"
done
pkg -r sundrel-desktop
check "window programs gone with the desktop package" test ! -e "$R/usr/bin/SdrControl"
check "service stays" test -x "$R/usr/bin/SdrService"
pkg -P sundrel-desktop

echo "== remove"
pkg -r sundrel
check "programs gone" test ! -e "$R/usr/bin/SdrService"
check "unit gone" test ! -e "$R/lib/systemd/system/SdrSvc.service"
check "data kept until purge" test -d "$R/var/lib/sundrel"
check "unit masked while removed" test "$(readlink "$R/etc/systemd/system/SdrSvc.service")" = /dev/null

echo "== purge"
pkg -P sundrel
check "not installed" sh -c "! dpkg --root='$R' -s sundrel >/dev/null 2>&1"
check "data purged" test ! -e "$R/var/lib/sundrel"
left="$(find "$R/etc/systemd" "$R/usr" "$R/lib" -name '*SdrSvc*' -o -name '*sundrel*' 2>/dev/null || true)"
check "no unit, link or file left: ${left:-none}" test -z "$left"
check "host untouched" test "$(host_state)" = "$host_before"

[ "$failures" -eq 0 ]
