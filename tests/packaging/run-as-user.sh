#!/usr/bin/env bash
# run-as-user.sh ROOT UID GID WORK: the installed SdrService as the service user on the
# private root, in a network namespace of its own (only loopback exists, so nothing can
# leave the machine), with a simulated clock and a notification socket standing in for
# systemd's. Root writes the database between and during its runs, as the configuration
# program does; the files must stay the service user's and usable by it.
set -euo pipefail
if [ -z "${SDR_IN_NETNS:-}" ]; then
  exec env SDR_IN_NETNS=1 unshare --net bash "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
R="$1" uid="$2" gid="$3" work="$4"
ip link set lo up

bin="$R/usr/bin/SdrService"
data="$R/var/lib/sundrel"
db="$data/Sundrel.db"
# What RuntimeDirectory= does for the unit.
mkdir -p "$R/run/sundrel"
chown "$uid:$gid" "$R/run/sundrel"
chmod 0755 "$R/run/sundrel"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# systemd's notification socket: every message the service sends, one per line.
python3 - "$work/notify" "$work/notify.log" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode(errors="replace").replace("\n", " ") + "\n")
PY
pids+=($!)
for _ in $(seq 50); do [ -S "$work/notify" ] && break; sleep 0.1; done

service_pid=""
start_service() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all \
    env NOTIFY_SOCKET="$work/notify" SUNDREL_ROOT="$R" SUNDREL_CLOCK=simulated:2.5 \
    "$bin" >>"$work/service.log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
}
stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
}
wait_for() {  # wait_for seconds command...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
ready_count() { grep -c '^READY=1' "$work/notify.log" 2>/dev/null || true; }
owned_by_user() {  # every file of the data folder belongs to the service user
  local other
  other="$(find "$data" ! -uid "$uid" -o ! -gid "$gid")"
  [ -z "$other" ] || { echo "not the service user's: $other"; return 1; }
}
query() { sqlite3 "$db" "$1"; }

echo "-- first start: the service user creates its database"
start_service
check "ready (sd_notify)" wait_for 20 sh -c "[ \"\$(grep -c '^READY=1' '$work/notify.log')\" -ge 1 ]"
check "runs as the service user" test "$(awk '/^Uid:/ {print $2}' "/proc/$service_pid/status")" = "$uid"
stop_service
check "database created by the service user" owned_by_user

echo "-- root writes the server list while the service is stopped"
ref_port=$((20000 + RANDOM % 20000))
own_port=$((ref_port + 1))
query "DELETE FROM NtpServer;
  INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES ('127.0.0.1', 0, $ref_port, 1, 'Switzerland');
  DELETE FROM Config WHERE CONFIGNAME IN ('OwnNtpServerBind', 'OwnNtpServerPort');
  INSERT INTO Config (CONFIGNAME, CONFIGVALUE) VALUES ('OwnNtpServerBind', '127.0.0.1'), ('OwnNtpServerPort', '$own_port');"
check "root's write left the files the service user's" owned_by_user

echo "-- reference server: chronyd on 127.0.0.1:$ref_port (-x: never touches the clock)"
cdir="$work/chrony"
mkdir -p "$cdir" && chown _chrony:_chrony "$cdir" && chmod 0770 "$cdir"
cat >"$cdir/chronyd.conf" <<CONF
port $ref_port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 1
cmdport 0
pidfile $cdir/chronyd.pid
driftfile $cdir/chronyd.drift
CONF
/usr/sbin/chronyd -x -d -u _chrony -f "$cdir/chronyd.conf" >"$cdir/chronyd.log" 2>&1 &
pids+=($!)
sleep 1

echo "-- second start: synchronizes against chronyd"
start_service
check "synchronized (TimeLog)" wait_for 20 sh -c "[ \"\$(sqlite3 '$db' 'SELECT COUNT(*) FROM TimeLog')\" -ge 1 ]"
check "status names the server" wait_for 5 grep -q '^STATUS=.*127\.0\.0\.1' "$work/notify.log"
echo "   last status: $(grep '^STATUS=' "$work/notify.log" | tail -n 1)"

echo "-- root writes while the service runs"
query "UPDATE Config SET CONFIGVALUE = '30' WHERE CONFIGNAME = 'SynchronizeInterval';
  INSERT INTO Config (CONFIGNAME, CONFIGVALUE) SELECT 'SynchronizeInterval', '30'
  WHERE NOT EXISTS (SELECT 1 FROM Config WHERE CONFIGNAME = 'SynchronizeInterval');"
check "files still the service user's" owned_by_user
before="$(query 'SELECT MAX(ID) FROM EventLog')"
stop_service
after="$(query 'SELECT MAX(ID) FROM EventLog')"
check "the service still wrote its log after root's write ($before -> $after)" test "$after" -gt "$before"
check "files the service user's after its stop" owned_by_user
echo "   service log:"
sed 's/^/   | /' "$work/service.log" | tail -n 12

[ "$failures" -eq 0 ]
