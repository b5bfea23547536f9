#!/usr/bin/env bash
# Builds (or reuses) the cached Debian 12 root the system tier boots. The root lives outside
# the clone and is rebuilt when missing or incomplete (no stamp). Its packages come from the
# Debian mirror this machine's apt is configured with, read from its sources at run time.
#   tests/system/root.sh [root-folder]   -> prints the root folder
set -euo pipefail
root="${1:-${SDR_SYSTEM_ROOT:-/var/cache/sundrel/system-root}}"
stamp="$root/.sundrel-root-complete"
# Kept in the root: systemd booted as init, D-Bus and logind (polkitd needs libpam-systemd),
# the default time daemon, and the libraries of the reference chronyd unpacked into /opt.
include=systemd,systemd-sysv,dbus,libpam-systemd,systemd-timesyncd,ca-certificates,libnettle8,libgnutls30,libcap2,libseccomp2

if [[ -f "$stamp" ]]; then
  echo "$root"
  exit 0
fi

# The first Debian mirror serving bookworm main in this machine's apt sources.
mirror_from_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      /(^|\n)Suites:[^\n]*bookworm( |\n|$)/ && /(^|\n)Types:[^\n]*deb( |\n|$)/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); split($i, u, " "); print u[1]; exit } }' "$f"
  done
}
mirror="$(mirror_from_sources | head -n1)"
if [[ -z "$mirror" ]]; then
  echo "system root: no Debian mirror for bookworm in /etc/apt/sources.list(.d)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "system root: debootstrap is not installed (scripts/setup.sh)" >&2; exit 1; }

# A root that failed partway keeps debootstrap's stand-in start-stop-daemon and policy-rc.d,
# which block every service start: never reuse it, build anew.
rm -rf "$root.tmp"
mkdir -p "$(dirname "$root")"
echo "system root: debootstrap bookworm into $root (takes a few minutes)" >&2
debootstrap --variant=minbase --include="$include" bookworm "$root.tmp" "$mirror" >&2

# The reference chronyd, unpacked outside dpkg's view so that installing Sundrel (which
# replaces every other time daemon) keeps it.
chroot "$root.tmp" apt-get -qq update >&2 || true
(cd "$root.tmp/tmp" && chroot "$root.tmp" sh -c 'cd /tmp && apt-get -qq download chrony') >&2
mkdir -p "$root.tmp/opt/reference"
dpkg-deb -x "$root.tmp"/tmp/chrony_*.deb "$root.tmp/opt/reference"
rm -f "$root.tmp"/tmp/chrony_*.deb
echo sundrel-test >"$root.tmp/etc/hostname"
rm -rf "$root"
mv "$root.tmp" "$root"
touch "$stamp"
echo "$root"
