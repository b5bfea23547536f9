#!/usr/bin/env bash
# A manual synchronization of one local user while others attack the request socket (one
# user with wrong passwords and idle connections, then twenty users guessing), against the
# real service with chronyd (-x, on a free loopback port) as its NTP server.
#
#   bench/service/run.sh [SAMPLES]
#
# Needs the release build (scripts/build.sh release; SDR_BUILD_DIR names another) and root
# (the users are numeric uids without accounts; chronyd drops to _chrony). Every
# process it starts is stopped by its process id.
set -euo pipefail
cd "$(dirname "$0")/../.."
samples="${1:-100}"
build="${SDR_BUILD_DIR:-$PWD/build/release}"
bin="$build/service/SdrService"
attack="$build/bench/service/sdr_manual_attack"
for f in "$bin" "$attack"; do
  [ -x "$f" ] || { echo "missing $f: run scripts/build.sh release" >&2; exit 1; }
done

work="$(mktemp -d /tmp/sdr-bench.XXXXXX)"
chrony_pid=""
cleanup() {
  [ -n "$chrony_pid" ] && kill "$chrony_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=0
while :; do
  port=$((20000 + RANDOM % 20000))
  ss -Hlun "sport = :$port" | grep -q . || break
done
dir="$work/chrony"
mkdir -p "$dir" && chown _chrony:_chrony "$dir" && chmod 0770 "$dir"
cat >"$dir/chronyd.conf" <<CONF
port $port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 1
cmdport 0
bindcmdaddress $dir/chronyd.sock
pidfile $dir/chronyd.pid
driftfile $dir/chronyd.drift
CONF
/usr/sbin/chronyd -x -d -u _chrony -f "$dir/chronyd.conf" >"$dir/log" 2>&1 &
chrony_pid=$!
sleep 0.5

echo "command: $0 $samples   (service $bin, chronyd -x on 127.0.0.1:$port, $(nproc) cores)"
"$attack" "$bin" "$port" "$samples"
