#!/usr/bin/env bash
# The main job, offline, on a private root (nothing of the real system is touched and
# the real clock is never stepped):
#   1. a reference NTP server (chronyd, serving this machine's time) on a loopback port;
#   2. SdrService in the foreground with a simulated clock 3.2 s off on an empty root: its
#      first start loads the bundled common list and seeds the server of the system's
#      country (the demo's copy of the list points that country at the reference); its
#      own NTP server on another loopback port;
#   3. its first synchronization about a second after start, then `SdrService --status`;
#   4. chronyd as a client of SdrService's own NTP server;
#   5. an orderly stop, and what the database recorded.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release SdrService >/dev/null
bin="$PWD/build/release/service/SdrService"

work="$(mktemp -d /tmp/sundrel-demo.XXXXXX)"
export SUNDREL_ROOT="$work/root"
export SUNDREL_CLOCK="simulated:3.2"
mkdir -p "$SUNDREL_ROOT"
chrony_pid=""
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$chrony_pid" ] && kill "$chrony_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {  # a UDP port on loopback that nobody uses
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Hlun "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
ref_port=$(free_port)
own_port=$(free_port)

echo "== 1. reference server: chronyd on 127.0.0.1:$ref_port (never touches the clock: -x)"
cdir="$work/chrony"
mkdir -p "$cdir" && chown _chrony:_chrony "$cdir" && chmod 0770 "$cdir"
cat >"$cdir/chronyd.conf" <<CONF
port $ref_port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 1
cmdport 0
bindcmdaddress $cdir/chronyd.sock
pidfile $cdir/chronyd.pid
driftfile $cdir/chronyd.drift
CONF
/usr/sbin/chronyd -x -d -u _chrony -f "$cdir/chronyd.conf" >"$cdir/chronyd.log" 2>&1 &
chrony_pid=$!
sleep 1

echo "== 2. first start on an empty private root: the bundled server list seeds the list"
# The system's country comes from the locale (Switzerland here). The demo never reaches
# the internet: it runs on a copy of the bundled list whose Swiss servers are the
# reference above.
mkdir -p "$SUNDREL_ROOT/etc/default"
echo 'LANG=de_CH.UTF-8' >"$SUNDREL_ROOT/etc/default/locale"
export SUNDREL_COMMON_LIST="$work/commonlist.xml"
sed -E "/<Country>Switzerland<\/Country>/ s#<Name>[^<]*</Name><Port>[^<]*</Port>#<Name>127.0.0.1</Name><Port>$ref_port</Port>#" \
  packaging/commonlist.xml >"$SUNDREL_COMMON_LIST"
"$bin" </dev/null >/dev/null  # creates the database and its tables, then ends (no terminal)
db="$SUNDREL_ROOT/var/lib/sundrel/Sundrel.db"
sqlite3 "$db" "INSERT INTO Config (CONFIGNAME, CONFIGVALUE) VALUES ('OwnNtpServerBind', '127.0.0.1'), ('OwnNtpServerPort', '$own_port')"
echo "   bundled list: $(grep -c '<Server>' "$SUNDREL_COMMON_LIST") servers; the Swiss ones point at 127.0.0.1 port $ref_port"
echo "   own NTP server: 127.0.0.1 port $own_port"

echo "== 3. SdrService --foreground, simulated clock 3.2 s off"
"$bin" --foreground >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  grep -q "Time synchronized with" "$work/service.log" && break
  sleep 0.1
done
sleep 0.5
sed 's/^/   | /' "$work/service.log"
echo "   simulated clock now off by: $(cat "$SUNDREL_ROOT/run/sundrel/simclock") ms"
echo "== the server list the first start seeded from the bundled list"
sqlite3 -header -column "$db" "SELECT SERVER, PORT, STRATUM, COUNTRY FROM NtpServer"
echo "   common list rows: $(sqlite3 "$db" 'SELECT COUNT(*) FROM CommonServer')"
echo "== SdrService --status"
"$bin" --status | sed 's/^/   /'

echo "== 4. chronyd one-shot as a client of SdrService's own NTP server"
qdir="$work/q" && mkdir -p "$qdir"
printf 'pidfile %s/q.pid\ncmdport 0\n' "$qdir" >"$qdir/q.conf"
/usr/sbin/chronyd -Q -x -f "$qdir/q.conf" "server 127.0.0.1 port $own_port iburst" 2>&1 |
  grep -E "wrong by|No suitable" | sed 's/^/   /' || true

echo "== 5. SIGTERM: orderly stop"
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=""
tail -n 8 "$work/service.log" | sed 's/^/   | /'
echo "== time log"
sqlite3 -header -column "$db" "SELECT ID, strftime('%Y-%m-%d %H:%M:%f', (LOGTIME - 25569) * 86400, 'unixepoch') AS LOGTIME_UTC, SERVER, OFFSET, DELAY, STRATUM, CORRECTION FROM TimeLog"
echo "== server log"
sqlite3 -header -column "$db" "SELECT ID, IP, PORT, SIZE, MODE FROM ServerLog"
echo "== event log: $(sqlite3 "$db" 'SELECT COUNT(*) FROM EventLog') lines, the first and last:"
sqlite3 "$db" "SELECT EVENT FROM EventLog ORDER BY ID LIMIT 3" | sed 's/^/   /'
sqlite3 "$db" "SELECT EVENT FROM (SELECT * FROM EventLog ORDER BY ID DESC LIMIT 3) ORDER BY ID" | sed 's/^/   /'
echo "== done; everything is below $work"
