#!/usr/bin/env bash
# The system tier: the packages scripts/package.sh built, installed with apt in a booted
# Debian 12 (the cached root of root.sh, booted by systemd-nspawn with a private network
# and without CAP_SYS_TIME, so nothing in it can touch the clock) and driven as an
# administrator would, through apt, systemctl, journalctl and timedatectl. The service
# runs on the simulated clock through a unit drop-in against a reference chronyd -x
# inside the container. Every boot works on a copy of the cached root (an overlay), so
# the cache stays as debootstrap left it.
#   tests/system/run.sh PACKAGE-DIR
# Exit 77 (skipped) only without packages and without SDR_REQUIRE_PACKAGE.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../packaging/lib.sh"
pkgdir="$(cd "${1:?package folder}" 2>/dev/null && pwd || echo "$1")"
deb="$(find_package "$pkgdir")"
desktop="$(ls "$pkgdir"/sundrel-desktop_*.deb 2>/dev/null | head -n 1 || true)"
if [ -z "$desktop" ]; then
  echo "no sundrel-desktop package in $pkgdir: run scripts/package.sh" >&2
  exit 1
fi

cannot() {
  echo "system tier: this machine cannot boot the test container: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || cannot "it needs root (debootstrap, mounts, systemd-nspawn)"
command -v systemd-nspawn >/dev/null || cannot "systemd-nspawn is missing (scripts/setup.sh installs systemd-container)"
command -v nsenter >/dev/null || cannot "nsenter is missing (util-linux)"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
  cannot "the kernel has no overlay file system for the container's working copy"

start_seconds=$SECONDS
root="$(bash "$here/root.sh")"
echo "root: $root ($((SECONDS - start_seconds)) s)"

work="$(mktemp -d /var/tmp/sdr-system.XXXXXX)"
merged="$work/merged"
nspawn_pid=""
host_state() {
  sha256sum /etc/passwd /etc/group /etc/shadow 2>/dev/null
  ls -la /etc/systemd/system 2>/dev/null
  ls /lib/systemd/system/SdrSvc.service /usr/bin/SdrService 2>/dev/null || true
  ls /var/lib/sundrel 2>/dev/null || true
}
host_before="$(host_state)"
clock_before="$(date +%s)"
mono_before="$(awk '{print $1}' /proc/uptime)"

cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  umount "$merged" 2>/dev/null || umount -l "$merged" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The packages' dependencies come from the mirror into the cached root's apt cache once;
# the booted container has no network and installs from that cache.
mkdir -p "$root/var/cache/sundrel-test"
cp "$deb" "$desktop" "$root/var/cache/sundrel-test/"
chroot "$root" apt-get -qq update >/dev/null 2>&1 || true
chroot "$root" apt-get install -qq --download-only -y \
  "/var/cache/sundrel-test/$(basename "$deb")" "/var/cache/sundrel-test/$(basename "$desktop")" \
  >"$work/download.log" 2>&1 || { cat "$work/download.log" >&2; cannot "the packages' dependencies could not be fetched into the root"; }
rm -f "$root"/var/cache/sundrel-test/*.deb

mkdir -p "$work/upper" "$work/ow" "$merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/ow" "$merged" ||
  cannot "an overlay of the cached root could not be mounted"
mkdir -p "$merged/pkg"
cp "$deb" "$desktop" "$merged/pkg/"

# boot [UNIT]: waits for the boot to finish, or with a unit only for that unit to be active
# (a boot whose time-sync.target waits is not finished while no synchronization came).
boot() {
  local wait_unit="${1:-}"
  # adjtimex may be called (its reading is what systemd-time-wait-sync and timedatectl
  # ask); without CAP_SYS_TIME the kernel still refuses every change through it.
  systemd-nspawn -q -D "$merged" -b --private-network --register=no --keep-unit \
    --system-call-filter='adjtimex clock_adjtime' \
    --console=passive -M sundrel-test >>"$work/console.log" 2>&1 &
  nspawn_pid=$!
  # The container's init is nspawn's child named systemd (a helper child comes and goes
  # before it).
  leader=""
  for _ in $(seq 1 200); do
    leader="$(ps -o pid=,comm= --ppid "$nspawn_pid" 2>/dev/null | awk '$2 == "systemd" { print $1; exit }' || true)"
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$leader" ]; then
    cat "$work/console.log" >&2
    cannot "systemd-nspawn did not start the container's init (see above)"
  fi
  local state=""
  for _ in $(seq 1 360); do
    state="$(in_ct systemctl is-system-running 2>/dev/null || true)"
    if [ -n "$wait_unit" ] && [ "$state" = starting ] && active "$wait_unit" active; then
      state="running"
    fi
    case "$state" in running | degraded) break ;; esac
    sleep 0.5
  done
  case "$state" in
    running | degraded) ;;
    *)
      cat "$work/console.log" >&2
      in_ct systemctl list-jobs --no-pager >&2 || true
      cannot "the container did not finish booting in 3 minutes (state: ${state:-none})" ;;
  esac
}
# A throwaway root: dpkg need not wait for each file to reach the disk.
apt_get() { in_ct apt-get -o Dpkg::Options::=--force-unsafe-io "$@"; }
in_ct() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
shutdown_ct() {
  in_ct systemctl poweroff >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$nspawn_pid" 2>/dev/null && cannot "the container did not power off"
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
}
active() { [ "$(in_ct systemctl is-active "$1" 2>/dev/null || true)" = "$2" ]; }
# Time daemons that are running in the container: exactly one is wanted.
running_time_daemons() {
  local u out=""
  for u in SdrSvc chrony systemd-timesyncd ntpsec openntpd; do
    if [ "$(in_ct systemctl is-active "$u.service" 2>/dev/null || true)" = active ]; then
      out="$out $u"
    fi
  done
  echo "${out# }"
}
not() { ! "$@"; }
wait_for() {  # wait_for SECONDS command...: polls until the command succeeds
  local limit="$1"; shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt "$end" ]; do "$@" && return 0; sleep 0.5; done
  "$@"
}
journal_has() { in_ct journalctl -q -o cat "$@" 2>/dev/null | grep -q .; }
journal_grep() {  # journal_grep PATTERN journalctl-arguments...
  local pattern="$1"; shift
  in_ct journalctl -q -o cat "$@" 2>/dev/null | grep -q -- "$pattern"
}
only_sundrel() { [ "$(running_time_daemons)" = SdrSvc ]; }
no_time_daemon() { [ -z "$(running_time_daemons)" ]; }
installed() { in_ct dpkg -s "$1" 2>/dev/null | grep -qx 'Status: install ok installed'; }
main_pid() { in_ct systemctl show -p MainPID --value SdrSvc.service; }
sync_count() { in_ct journalctl -q -o cat -u SdrSvc.service "MESSAGE_ID=$sync_id" 2>/dev/null | wc -l; }
sync_id=5c1f0e3b9a6d4c28b1e7f40a2d9c6e11
# A run already going (the start's own, with a server that does not answer) makes --sync
# answer "running already" (result code 1), and the administrator asks again.
sync_now() {
  for _ in $(seq 1 60); do
    sync_out="$(in_ct SdrService --sync 2>&1)" && sync_rc=0 || sync_rc=$?
    case "$sync_out" in *"result code 1)"*) sleep 1 ;; *) break ;; esac
  done
  echo "$sync_out"
}

echo "== boot"
boot
echo "booted ($((SECONDS - start_seconds)) s)"

# The reference: chronyd -x (it never touches the clock) on a high loopback port, from the
# copy unpacked outside dpkg's view; it serves its own clock as stratum 10.
ref_port=11123
printf 'port %s\nbindaddress 127.0.0.1\nlocal stratum 10\nallow 127.0.0.1\ncmdport 0\npidfile /run/reference-chronyd.pid\n' \
  "$ref_port" >"$merged/etc/reference-chrony.conf"
printf '%s\n' '[Unit]' 'Description=Reference NTP server for the test (chronyd -x: never sets the clock)' \
  'Before=SdrSvc.service' '[Service]' \
  'ExecStart=/opt/reference/usr/sbin/chronyd -x -d -u root -f /etc/reference-chrony.conf' \
  '[Install]' 'WantedBy=multi-user.target' >"$merged/etc/systemd/system/reference-chronyd.service"
in_ct systemctl daemon-reload
in_ct systemctl enable -q --now reference-chronyd.service

# The service on the simulated clock, 5 s behind, allowed to start without CAP_SYS_TIME.
in_ct mkdir -p /etc/systemd/system/SdrSvc.service.d
in_ct sh -c 'printf "[Unit]\nConditionCapability=\n[Service]\nEnvironment=SUNDREL_CLOCK=simulated:-5\n" >/etc/systemd/system/SdrSvc.service.d/simulated-clock.conf'

echo "== apt install sundrel (a minimal system: no Qt)"
in_ct apt-get install -s -y "/pkg/$(basename "$deb")" >"$work/simulate.log" 2>&1 || true
count="$(grep -c '^Inst ' "$work/simulate.log" || true)"
echo "apt install sundrel installs $count packages: $(grep '^Inst ' "$work/simulate.log" | awk '{print $2}' | tr '\n' ' ')"
check "at most 10 packages for the service ($count)" test "$count" -le 10
check "nothing of Qt with the service" sh -c "! grep -q '^Inst libqt6' '$work/simulate.log'"
had_timesyncd=0
in_ct dpkg -s systemd-timesyncd >/dev/null 2>&1 && had_timesyncd=1
if [ "$had_timesyncd" -eq 1 ]; then
  echo "booted: $(in_ct systemd-analyze security systemd-timesyncd.service 2>/dev/null | tail -n 1)"
fi
apt_get install -y "/pkg/$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; check "apt install sundrel" false; }
check "installed" installed sundrel
if [ "$had_timesyncd" -eq 1 ]; then
  check "the other time daemon (systemd-timesyncd) was removed" not installed systemd-timesyncd
fi
check "service user _sundrel" in_ct getent passwd _sundrel
check "data folder 0700 _sundrel" test "$(in_ct stat -c '%a %U %G' /var/lib/sundrel)" = "700 _sundrel _sundrel"
check "service active after install" wait_for 20 active SdrSvc.service active

echo "== the reference server, a synchronization now"
in_ct SdrService --add-server "127.0.0.1:$ref_port" >/dev/null
first="$(in_ct SdrService --servers | head -n 1 | cut -f1)"
if [ "$first" != 127.0.0.1 ]; then
  in_ct SdrService --remove-server "$first" >/dev/null
fi
sync_now
check "SdrService --sync exits 0 after synchronizing" test "$sync_rc" -eq 0
check "synchronization in the journal under its MESSAGE_ID" \
  journal_has -u SdrSvc.service "MESSAGE_ID=$sync_id"
check "the flag systemd-time-wait-sync waits for is there, the service user's" \
  test "$(in_ct stat -c %U /run/systemd/timesync/synchronized 2>/dev/null)" = _sundrel
# The service publishes its state once its events have been quiet for a moment (300 ms).
for _ in $(seq 1 50); do
  status_text="$(in_ct systemctl show -p StatusText --value SdrSvc.service)"
  case "$status_text" in "Last synchronization "*) break ;; *) sleep 0.1 ;; esac
done
echo "STATUS=$status_text"
check "STATUS= tells the last synchronization" grep -q '^Last synchronization .* with 127.0.0.1' <<<"$status_text"
check "the change made with --add-server is in the journal" \
  journal_grep 'Command line: server added: 127.0.0.1' SYSLOG_IDENTIFIER=SdrService
check "progress is no error: journalctl -p err shows no 'Sync begin'" \
  not journal_grep 'Sync begin' -p err -u SdrSvc.service
check "progress is information" journal_grep '^Sync begin: ' -p info -u SdrSvc.service
# The socket threads raise their priority within the unit's nice limit (LimitNICE=-20, no
# CAP_SYS_NICE). Only an init with CAP_SYS_RESOURCE can grant that limit; an init that may
# not (a machine that lacks it and so its containers) leaves 0, and the journal says so.
nice_limit="$(in_ct sh -c 'grep "^Max nice priority" "/proc/$(systemctl show -p MainPID --value SdrSvc.service)/limits"' |
  awk '{print $4}')"
if [ "$nice_limit" = 40 ]; then
  check "the socket threads raise their priority (no 'SetThreadPriority' line)" \
    not journal_grep 'SetThreadPriority' -u SdrSvc.service
else
  echo "note: the container's init could not grant the nice limit (${nice_limit:-?} for 40; no CAP_SYS_RESOURCE here): the threads keep the ordinary priority"
  check "  ... and the journal says so" journal_grep '^Sync SetThreadPriority: ' -u SdrSvc.service
fi

# For the record (bench/security/run.sh compares the units offline): the booted rating.
echo "booted: $(in_ct systemd-analyze security SdrSvc.service 2>/dev/null | tail -n 1)"

echo "== reload, kill -9, restart"
pid="$(main_pid)"
check "systemctl reload" in_ct systemctl reload SdrSvc.service
check "same process after reload" test "$(main_pid)" = "$pid"
# kill -9 of the main process, as systemd delivers it (the minimal system has no kill program).
in_ct systemctl kill --kill-whom=main --signal=SIGKILL SdrSvc.service || true
restarted() { [ "$(main_pid)" != "$pid" ] && [ "$(main_pid)" != 0 ] && active SdrSvc.service active; }
check "restarted after kill -9" wait_for 20 restarted
syncs_before="$(sync_count)"
check "systemctl restart" in_ct systemctl restart SdrSvc.service
more_syncs() { [ "$(sync_count)" -gt "$syncs_before" ]; }
check "every start synchronizes" wait_for 20 more_syncs

echo "== one time daemon: timedatectl, set-ntp, reboot"
in_ct timedatectl timesync-status >/dev/null 2>&1 || true
check "timedatectl timesync-status leaves only Sundrel" wait_for 5 only_sundrel
in_ct timedatectl set-ntp false || true
check "set-ntp false stops Sundrel" wait_for 10 no_time_daemon
in_ct timedatectl set-ntp true || true
check "set-ntp true starts Sundrel" wait_for 20 only_sundrel

echo "== the desktop package"
apt_get install -y "/pkg/$(basename "$desktop")" >"$work/desktop.log" 2>&1 ||
  { cat "$work/desktop.log"; check "apt install sundrel-desktop" false; }
check "sundrel-desktop installed" installed sundrel-desktop
check "SdrControl --version without a display" in_ct SdrControl --version
no_display_rc=0
in_ct SdrConfig >/dev/null 2>"$work/nodisplay.txt" || no_display_rc=$?
check "SdrConfig without a display says so and exits 1" grep -q 'no display' "$work/nodisplay.txt"
check "  ... with exit code 1 ($no_display_rc)" test "$no_display_rc" -eq 1

echo "== reboot: time-sync.target waits for the first synchronization"
# systemd-time-wait-sync, let run in the container (its conditions leave out containers and
# machines that cannot set the clock), and a unit that needs the right time: it records
# when it started.
in_ct mkdir -p /etc/systemd/system/systemd-time-wait-sync.service.d
in_ct sh -c 'printf "[Unit]\nConditionCapability=\nConditionVirtualization=\n" >/etc/systemd/system/systemd-time-wait-sync.service.d/container.conf'
printf '%s\n' '[Unit]' 'Description=Needs the right time (test)' \
  'After=time-sync.target' 'Wants=time-sync.target' '[Service]' 'Type=oneshot' \
  'RemainAfterExit=yes' 'ExecStart=/bin/sh -c "date +%%s%%6N >/run/needs-time.started"' \
  '[Install]' 'WantedBy=multi-user.target' >"$merged/etc/systemd/system/needs-time.service"
in_ct systemctl daemon-reload
in_ct systemctl enable -q systemd-time-wait-sync.service needs-time.service
# No server answers during this boot until the test starts one: the start's own
# synchronization fails, and the wait must go on.
in_ct systemctl disable -q reference-chronyd.service
shutdown_ct
boot SdrSvc.service
check "after reboot exactly Sundrel runs" wait_for 30 only_sundrel
check "the start after boot tried to synchronize" \
  wait_for 30 journal_grep "^Sync begin: 127.0.0.1" -b -u SdrSvc.service
kernel_synced="$(in_ct timedatectl show -p NTPSynchronized --value 2>/dev/null || true)"
if [ "$kernel_synced" = yes ]; then
  # The kernel's flag is the host's: a host whose clock is synchronized ends the wait at
  # once, and only the order after the synchronization below can be shown.
  echo "note: the host kernel's clock is marked synchronized; the wait itself is not shown"
else
  sleep 3
  wait_state="$(in_ct systemctl is-active systemd-time-wait-sync.service || true)"
  check "no synchronization yet: systemd-time-wait-sync is still waiting ($wait_state)" \
    test "$wait_state" = activating
  [ "$wait_state" = activating ] || in_ct journalctl -q -b -o cat -u systemd-time-wait-sync.service
  check "  ... and the unit after time-sync.target has not started" \
    not in_ct test -e /run/needs-time.started
fi
# The server comes up a minute after the start's failed run; nobody asks for a
# synchronization: the service's own retry (a minute after a failure, whatever the last
# success before the reboot says) reaches it within about a minute.
first_failure="$(in_ct journalctl -q -b -u SdrSvc.service -o short-unix 2>/dev/null |
  awk '/Sync not possible/ { print int($1); exit }')"
check "the start's run failed without its server" test -n "$first_failure"
now_ct="$(in_ct date +%s)"
sleep_for=$(( ${first_failure:-$now_ct} + 60 - now_ct ))
[ "$sleep_for" -gt 0 ] && sleep "$sleep_for"
in_ct systemctl start reference-chronyd.service
server_up=$SECONDS
check "time-sync.target reached without a manual synchronization" \
  wait_for 75 active time-sync.target active
echo "time-sync.target $((SECONDS - server_up)) s after the server came up"
check "  ... within a minute and a run of the server's start ($((SECONDS - server_up)) s)" \
  test $((SECONDS - server_up)) -le 75
check "the unit after time-sync.target started" wait_for 20 active needs-time.service active
# The line's time as the kernel stamped its arrival (_SOURCE_REALTIME_TIMESTAMP), else as
# the journal wrote it down: the earlier of the two.
synced_us="$(in_ct journalctl -b -u SdrSvc.service "MESSAGE_ID=$sync_id" -o export 2>/dev/null |
  sed -n 's/^\(_SOURCE\)\{0,1\}_*REALTIME_TIMESTAMP=//p' | sort -n | head -n 1)"
started_us="$(in_ct cat /run/needs-time.started 2>/dev/null || true)"
echo "first synchronization's journal line at ${synced_us:-none} us, the unit started at ${started_us:-none} us"
check "the unit started only after the first synchronization's journal line" \
  test -n "$synced_us" -a -n "$started_us" -a "${started_us:-0}" -ge "${synced_us:-1}"
in_ct timedatectl timesync-status >/dev/null 2>&1 || true
check "timesync-status after reboot leaves Sundrel running" wait_for 5 only_sundrel

echo "== a damaged file: random bytes over page 1"
# The administrator's own settings and list, then page 1 overwritten while the service is
# stopped: the service rebuilds the file, keeps both, keeps the damaged bytes and says so.
in_ct SdrService --set SynchronizeInterval=30 >/dev/null
in_ct SdrService --add-server 192.0.2.10 >/dev/null
servers_before="$(in_ct SdrService --servers | cut -f1 | tr '\n' ' ')"
in_ct systemctl stop SdrSvc.service
in_ct sh -c 'dd if=/dev/urandom of=/var/lib/sundrel/Sundrel.db bs=1024 count=4 conv=notrunc status=none'
in_ct systemctl start SdrSvc.service
check "restarted on the damaged file" wait_for 20 active SdrSvc.service active
check "the damaged file is kept beside the rebuilt one" wait_for 20 in_ct test -f /var/lib/sundrel/Sundrel.db.damaged
check "the administrator's interval kept" \
  test "$(in_ct SdrService --get SynchronizeInterval 2>/dev/null)" = 30
servers_after="$(in_ct SdrService --servers | cut -f1 | tr '\n' ' ')"
echo "servers before: $servers_before; after: $servers_after"
check "the administrator's server list kept, nothing bundled in its place" \
  test "$servers_after" = "$servers_before"
check "the repair is said in the journal at error" \
  journal_grep '^Database repair: ' -p err -u SdrSvc.service
in_ct SdrService --remove-server 192.0.2.10 >/dev/null || true

echo "== a full data disk at the service's start"
# The data folder on a small file system, filled up; the service starts on it, still
# synchronizes and answers its clients.
in_ct systemctl stop SdrSvc.service
in_ct sh -c 'cp -a /var/lib/sundrel /var/tmp/sundrel-before &&
  mount -t tmpfs -o size=4m,mode=0700 tmpfs /var/lib/sundrel &&
  cp -a /var/tmp/sundrel-before/. /var/lib/sundrel/ &&
  chown _sundrel:_sundrel /var/lib/sundrel &&
  (dd if=/dev/zero of=/var/lib/sundrel/filler bs=4096 status=none 2>/dev/null || true)'
syncs_before="$(sync_count)"
in_ct systemctl start SdrSvc.service
check "the service runs on a full disk" wait_for 20 active SdrSvc.service active
check "  ... and synchronizes" wait_for 60 more_syncs
own_answer="$(in_ct /opt/reference/usr/sbin/chronyd -Q -x -u root -t 10 -f /dev/null 'server 127.0.0.1 iburst maxsamples 1' 2>&1 || true)"
echo "a client of the own server: $own_answer"
check "  ... and serves (chronyd -Q against it)" grep -q 'System clock wrong by' <<<"$own_answer"
in_ct rm -f /var/lib/sundrel/filler
in_ct systemctl stop SdrSvc.service
in_ct sh -c 'umount /var/lib/sundrel && rm -rf /var/tmp/sundrel-before'
in_ct systemctl start SdrSvc.service

echo "== remove, purge, reinstall"
apt_get remove -y sundrel-desktop sundrel >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; check "apt remove" false; }
check "service stopped by remove" not active SdrSvc.service active
check "data kept until purge" in_ct test -d /var/lib/sundrel
apt_get purge -y sundrel >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; check "apt purge" false; }
check "data purged" not in_ct test -e /var/lib/sundrel
left="$(in_ct sh -c 'find /etc/systemd /usr /lib \( -name "*SdrSvc*" -o -name "*sundrel*" \) ! -path "/etc/systemd/system/SdrSvc.service.d*" 2>/dev/null' || true)"
check "no unit, link or file left: ${left:-none}" test -z "$left"
apt_get install -y "/pkg/$(basename "$deb")" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; check "apt reinstall" false; }
check "reinstalled service active" wait_for 20 active SdrSvc.service active
check "reinstalled: data folder 0700 again" test "$(in_ct stat -c '%a %U' /var/lib/sundrel)" = "700 _sundrel"

shutdown_ct
echo "== the host"
check "host units, accounts and files untouched" test "$(host_state)" = "$host_before"
clock_after="$(date +%s)"
mono_after="$(awk '{print $1}' /proc/uptime)"
drift="$(awk -v c0="$clock_before" -v c1="$clock_after" -v m0="$mono_before" -v m1="$mono_after" 'BEGIN { d = (c1 - c0) - (m1 - m0); if (d < 0) d = -d; print int(d) }')"
check "host clock not stepped (wall and monotonic agree within 2 s: $drift s)" test "$drift" -le 2

echo "system tier: $((SECONDS - start_seconds)) s"
[ "$failures" -eq 0 ]
