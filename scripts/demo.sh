#!/usr/bin/env bash
# The main job, offline, on a private root (nothing of the real system is touched):
# installs what is missing, builds, runs the service console in a pseudo-terminal
# (keys "h" then ENTER), and shows the database the service created and logged to.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null

root="$(mktemp -d /tmp/sundrel-demo.XXXXXX)"
export SUNDREL_ROOT="$root"
export SUNDREL_CLOCK="simulated:0"
echo "== private root: $root"

echo "== SdrService console (keys: h, ENTER)"
# script(1) gives the program a real terminal; the keys arrive after it is up.
{ sleep 1; printf 'h'; sleep 0.5; printf '\r'; } |
  script -qfec "build/release/service/SdrService" /dev/null | tr -d '\r'

db="$root/var/lib/sundrel/Sundrel.db"
echo "== database: $db ($(stat -c '%a' "$db"))"
echo "== tables"
sqlite3 "$db" ".tables"
echo "== event log"
sqlite3 -header -column "$db" \
  "SELECT ID, strftime('%Y-%m-%d %H:%M:%f', (LOGTIME - 25569) * 86400, 'unixepoch') AS LOGTIME_UTC, EVENT FROM EventLog ORDER BY ID"
