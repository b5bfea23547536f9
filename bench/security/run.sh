#!/usr/bin/env bash
# Exposure of the service's unit by systemd-analyze security (0 = locked down, 10 =
# exposed), beside the units of Debian's own time daemons measured in the same run:
# chrony's as installed here, systemd-timesyncd's from its package (fetched with
# apt-get download into build/bench-security, never installed: it would replace chrony).
set -euo pipefail
cd "$(dirname "$0")/../.."
work=build/bench-security
mkdir -p "$work"

# Our unit exactly as the package installs it.
sed 's|@SDR_SERVICE_PROGRAM@|/usr/bin/SdrService|' packaging/SdrSvc.service.in >"$work/SdrSvc.service"

timesyncd="$work/timesyncd/lib/systemd/system/systemd-timesyncd.service"
if [ ! -f "$timesyncd" ]; then
  (cd "$work" && rm -f systemd-timesyncd_*.deb && apt-get download -qq systemd-timesyncd 2>/dev/null)
  dpkg-deb -x "$(ls "$work"/systemd-timesyncd_*.deb)" "$work/timesyncd"
fi

exposure() {
  systemd-analyze security --offline=true "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p'
}
ours="$(exposure "$work/SdrSvc.service")"
printf '%-32s %8s %s\n' unit exposure "ratio to SdrSvc"
for unit in "$work/SdrSvc.service" /lib/systemd/system/chrony.service "$timesyncd"; do
  value="$(exposure "$unit")"
  printf '%-32s %8s %s\n' "$(basename "$unit")" "$value" \
    "$(awk -v a="$value" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')"
done
echo "(systemd-analyze security --offline=true; $(systemd-analyze --version | head -n 1);" \
  "chrony $(dpkg-query -W -f='${Version}' chrony 2>/dev/null || echo '?');" \
  "systemd-timesyncd $(dpkg-deb -f "$(ls "$work"/systemd-timesyncd_*.deb | head -n 1)" Version 2>/dev/null || echo '?'))"
