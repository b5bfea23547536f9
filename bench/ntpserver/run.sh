#!/usr/bin/env bash
# NTP server benchmarks on loopback, every figure against chronyd measured in the same
# run with the same load generator, and against a bare receive-and-send loop (the ceiling).
#
#   bench/ntpserver/run.sh throughput [SECONDS]   answered requests/s, losses, round trip,
#                                                 server-log completeness
#   bench/ntpserver/run.sh flood [SECONDS]        both servers flooded in turn from 64
#                                                 source ports, half the datagrams junk,
#                                                 servers on core 0, load on core 1 (taskset):
#                                                 valid answers/s, probe round trip p99,
#                                                 memory, every answer logged or counted
#   bench/ntpserver/run.sh idle [SECONDS]         resident memory and CPU while idle
#   bench/ntpserver/run.sh accuracy [SECONDS]    the offsets ordinary clients measure (one
#                                                 socket, 50 requests/s, no other load),
#                                                 p50 and p99 of their size, SdrService and
#                                                 chronyd in the same run (goal: p50 <= 10 us,
#                                                 p99 <= 100 us)
#   bench/ntpserver/run.sh junk [SECONDS]         half the datagrams junk (empty, short,
#                                                 replies, control, as root a source port
#                                                 0): valid requests answered against the
#                                                 clean case, offsets against chronyd's
#   bench/ntpserver/run.sh spoof [SECONDS]        an attack: requests forged from 65,536
#                                                 sources (10.128.0.0/16, in a network
#                                                 namespace of the bench's own) as fast as
#                                                 one core sends them
#                                                 (raw socket, root) for SECONDS (default
#                                                 60), while 1,000 legitimate clients ask
#                                                 once every 10 s each; the same clients
#                                                 alone for 20 s before. Client round trip
#                                                 p50/p99 quiet and flooded (goal: p99 <= 2x
#                                                 quiet), the database's growth (goal: < 1 MB
#                                                 a minute), the counts of the event log;
#                                                 then chronyd with `ratelimit` under the
#                                                 same flood. Servers on core 0, flood and
#                                                 clients on core 1.
#
# The limit per source is off in every mode but spoof, as chronyd runs without `ratelimit`:
# their load comes from one address. spoof runs both servers with their limits on, at the
# same defaults (interval 3, burst 8, leak 2).
# Needs the release build (scripts/build.sh release; SDR_BUILD_DIR names another). Runs as root (chronyd drops to
# _chrony). Every process it starts is stopped by its process id.
#
# SDR_BENCH_SERVER_PRIORITY=normal runs the service without CAP_SYS_NICE, as a unit that
# does not grant it: the answering thread stays at the process's priority instead of the
# raised one (and says so in the event log). On a 2-core machine the raised thread takes
# the processor from the load generator, which shows in the round trips it measures.
set -euo pipefail
mode="${1:-throughput}"
# spoof: the bench in a session of its own, whose scheduling group runs at the highest
# ordinary priority. With autogroups the kernel shares the processor between sessions
# whatever their nice values, and on a shared machine the other sessions' work would set
# the pace of the servers and the flood alike.
# It runs in a network namespace of its own: its loopback, and a veth pair as the way out
# for the replies to the forged sources (10.128.0.0/16), to a neighbour that does not
# forward them, as replies leave through a network card and cost the server no delivery.
# Nothing leaves the namespace.
if [ "$mode" = spoof ] && [ -z "${SDR_BENCH_OWN_SESSION:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "spoof needs root (a raw socket, a network namespace)" >&2; exit 1; }
  SDR_BENCH_OWN_SESSION=1 exec setsid --wait unshare --net "$0" "$@"
fi
if [ -n "${SDR_BENCH_OWN_SESSION:-}" ]; then
  [ -w /proc/self/autogroup ] && echo -20 >/proc/self/autogroup
  ip link set lo up
  ip link add sdr-out type veth peer name sdr-peer
  ip addr add 10.0.0.1/24 dev sdr-out
  ip link set sdr-out up
  ip link set sdr-peer up
  ip neigh add 10.0.0.2 lladdr "$(ip -o link show sdr-peer | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')" dev sdr-out nud permanent
  ip route add 10.128.0.0/16 via 10.0.0.2 dev sdr-out
fi
cd "$(dirname "$0")/../.."
seconds="${2:-10}"
build="${SDR_BUILD_DIR:-$PWD/build/release}"
bin="$build/service/SdrService"
load="$build/bench/ntpserver/sdr_ntp_load"
echo_bin="$build/bench/ntpserver/sdr_bare_echo"
notify_bin="$build/bench/ntpserver/sdr_notify_listener"
spoof_bin="$build/bench/ntpserver/sdr_ntp_spoof"
for f in "$bin" "$load" "$echo_bin" "$notify_bin" "$spoof_bin"; do
  [ -x "$f" ] || { echo "missing $f: run scripts/build.sh release" >&2; exit 1; }
done

work="$(mktemp -d /tmp/sdr-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Hlun "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# The servers' address. spoof: every address of its namespace, so that replies to the forged
# sources leave through the veth pair (a socket bound to 127.0.0.1 cannot send there).
bind=127.0.0.1
[ "$mode" = spoof ] && bind=0.0.0.0

start_chronyd() {  # port
  local dir="$work/chrony"
  mkdir -p "$dir" && chown _chrony:_chrony "$dir" && chmod 0770 "$dir"
  cat >"$dir/chronyd.conf" <<CONF
port $1
bindaddress $bind
allow 127.0.0.1
local stratum 1
cmdport 0
bindcmdaddress $dir/chronyd.sock
pidfile $dir/chronyd.pid
driftfile $dir/chronyd.drift
CONF
  if [ "$mode" = spoof ]; then
    # Its defaults, and room in its table of clients for every forged source.
    printf 'allow 127.0.0.0/8\nallow 10.128.0.0/16\nratelimit interval 3 burst 8 leak 2\nclientloglimit 33554432\n' \
      >>"$dir/chronyd.conf"
  fi
  "${server_pin[@]}" /usr/sbin/chronyd -x -d -u _chrony -f "$dir/chronyd.conf" >"$dir/log" 2>&1 &
  chrony_pid=$!
  pids+=("$chrony_pid")
}

start_service() {  # port
  export SUNDREL_ROOT="$work/root" SUNDREL_CLOCK="simulated:0"
  mkdir -p "$SUNDREL_ROOT"
  "$bin" </dev/null >/dev/null
  db="$SUNDREL_ROOT/var/lib/sundrel/Sundrel.db"
  local limit=0
  [ "$mode" = spoof ] && limit=-1
  sqlite3 "$db" "INSERT INTO Config (CONFIGNAME, CONFIGVALUE) VALUES ('InstallTime','1'), ('AutoSynchronize','0'), ('OwnNtpServerBind','$bind'), ('OwnNtpServerPort','$1'), ('OwnNtpRateLimit','$limit')"
  # Run as systemd runs it: service mode, log lines on standard error (the journal).
  "$notify_bin" "$work/notify.sock" &
  pids+=("$!")
  sleep 0.2
  local launch=()
  if [ "${SDR_BENCH_SERVER_PRIORITY:-raised}" = normal ]; then
    launch=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice --)
  fi
  NOTIFY_SOCKET="$work/notify.sock" "${server_pin[@]}" "${launch[@]}" "$bin" >"$work/service.log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  sleep 1
  grep -h 'NTP server SetThreadPriority' "$work/service.log" || true
}

# Each thread's processor time in clock ticks: "tid ticks" lines.
thread_ticks() {
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '{print t, $14 + $15}' "$t/stat" 2>/dev/null
  done
}
# One core's time by kind from /proc/stat: "user nice system idle iowait irq softirq steal".
core_ticks() { awk -v c="cpu$1" '$1 == c {print $2, $3, $4, $5, $6, $7, $8, $9}' /proc/stat; }
core_split() {  # before after: each kind's share of the core between the two
  awk -v a="$1" -v b="$2" 'BEGIN{n = split(a, x); split(b, y); split("user nice system idle iowait irq softirq steal", k)
    for (i = 1; i <= n; i++) {d[i] = y[i] - x[i]; t += d[i]}
    for (i = 1; i <= n; i++) printf "%s %.0f%% ", k[i], 100 * d[i] / (t ? t : 1)}'
}
# The busiest thread between two thread_ticks listings, in percent of SECONDS.
busiest_thread() {  # before after seconds
  awk -v h="$(getconf CLK_TCK)" -v s="$3" 'NR == FNR {b[$1] = $2; next}
    {d = $2 - b[$1]; if (d > m) m = d} END {printf "%.0f%%", 100 * m / h / s}' "$1" "$2"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
server_log_rows() { sqlite3 "$db" "SELECT COUNT(*) FROM ServerLog"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# flood: the servers on one core, the load generator on another, so that neither takes
# the other's processor; the other modes leave the scheduler free.
server_pin=(); load_pin=(); server_cpu=any; load_cpu=any
if [ "$mode" = flood ] || [ "$mode" = spoof ]; then
  command -v taskset >/dev/null || { echo "taskset (util-linux) is missing" >&2; exit 1; }
  [ "$(nproc)" -ge 2 ] || { echo "flood needs two cores" >&2; exit 1; }
  server_cpu=0; load_cpu=1
  # The load generator at the highest ordinary priority: on a shared machine other work
  # on its core would otherwise set the pace of both servers' runs.
  server_pin=(taskset -c "$server_cpu"); load_pin=(nice -n -20 taskset -c "$load_cpu")
fi

chrony_port=$(free_port); own_port=$(free_port); echo_port=$(free_port)
start_chronyd "$chrony_port"
start_service "$own_port"
sleep 2

case "$mode" in
throughput)
  "$echo_bin" "$echo_port" &
  pids+=("$!")
  sleep 0.5
  echo "load: 8 sockets x 32 outstanding requests, ${seconds}s each, loopback;" \
    "answering thread: ${SDR_BENCH_SERVER_PRIORITY:-raised} priority"
  c=$("$load" "$chrony_port" "$seconds" 8 32)
  echo "chronyd : $c"
  cr=$(echo "$c" | field answered_per_s)
  # At chronyd's own rate every request must be logged within a second.
  before=$(server_log_rows)
  capped=$("$load" "$own_port" "$seconds" 8 32 "$cr")
  sleep 1
  logged_capped=$(( $(server_log_rows) - before ))
  echo "SdrService at chronyd's rate: $capped"
  echo "  server log 1 s later: $logged_capped records for $(echo "$capped" | field "answered") answered"
  # As fast as it goes.
  before=$(server_log_rows)
  s=$("$load" "$own_port" "$seconds" 8 32)
  echo "SdrService: $s"
  sleep 1.5
  logged=$(( $(server_log_rows) - before ))
  sleep 3  # let the log writer finish before the next load
  b=$("$load" "$echo_port" "$seconds" 8 32)
  echo "bare loop : $b"
  sr=$(echo "$s" | field answered_per_s)
  br=$(echo "$b" | field answered_per_s); answered=$(echo "$s" | field "answered")
  echo "ratio SdrService/chronyd = $(awk -v a="$sr" -v b="$cr" 'BEGIN{printf "%.2f", a/b}')," \
    "SdrService/bare loop = $(awk -v a="$sr" -v b="$br" 'BEGIN{printf "%.2f", a/b}')"
  echo "server log: $logged records for $answered answered requests;" \
    "not-recorded lines: $(grep -c 'not recorded' "$work/service.log" || true)"
  # An orderly stop writes the last count: every request the server answered is either
  # a record or part of a "requests not recorded" count.
  kill -TERM "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  rows=$(server_log_rows)
  counted=$(sed -n 's/.*NTP server log: \([0-9]*\) requests not recorded.*/\1/p' "$work/service.log" |
    awk '{s += $1} END {print s + 0}')
  total_answered=$(( $(echo "$capped" | field "answered") + answered ))
  echo "after the stop: $rows records + $counted counted as not recorded = $((rows + counted))" \
    "for $total_answered requests the load generators saw answered (both SdrService runs)"
  ;;
flood)
  # Both servers in turn under the same flood: 64 source ports, each with 64 requests
  # outstanding, one junk datagram with every valid request; the servers on core 0, the
  # load generator and its probe client on core 1.
  echo "flood: 64 sockets x 64 outstanding, half the datagrams junk, ${seconds}s per server;" \
    "servers on core ${server_cpu}, load generator and probe on core ${load_cpu};" \
    "answering thread: ${SDR_BENCH_SERVER_PRIORITY:-raised} priority"
  c=$("${load_pin[@]}" "$load" "$chrony_port" "$seconds" 64 64 0 1)
  echo "chronyd   : $c"
  sleep 3
  "${load_pin[@]}" "$load" "$own_port" "$seconds" 64 64 0 1 >"$work/flood.txt" &
  lp=$!
  pids+=("$lp")
  start_rss=$(rss_kb "$service_pid")
  samples=""
  while kill -0 "$lp" 2>/dev/null; do
    samples="$samples $(rss_kb "$service_pid")"
    sleep 5
  done
  s=$(cat "$work/flood.txt")
  echo "SdrService: $s"
  echo "RSS kB at start $start_rss, during:$samples, after $(rss_kb "$service_pid")"
  cr=$(echo "$c" | field answered_per_s); sr=$(echo "$s" | field answered_per_s)
  cp=$(echo "$c" | field probe_rtt_us_p99); sp=$(echo "$s" | field probe_rtt_us_p99)
  echo "valid answered/s SdrService/chronyd = $(awk -v a="$sr" -v b="$cr" 'BEGIN{printf "%.2f", a/b}')" \
    "(goal >= 1.00); probe round trip p99: SdrService ${sp} us, chronyd ${cp} us (goal: not above)"
  sleep 1.5
  # An orderly stop writes the last count: every request the server answered is either a
  # record or part of a "requests not recorded" count.
  kill -TERM "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  rows=$(server_log_rows)
  counted=$(sed -n 's/.*NTP server log: \([0-9]*\) requests not recorded.*/\1/p' "$work/service.log" |
    awk '{s += $1} END {print s + 0}')
  answered=$(echo "$s" | field "answered")
  echo "server log after the stop: $rows records + $counted counted as not recorded" \
    "= $((rows + counted)) for $answered requests the load generator saw answered" \
    "(the probe's $(echo "$s" | field probes) requests come on top)"
  grep -E 'pruning|oldest deleted' "$work/service.log" || true
  ;;
idle)
  echo "idle for ${seconds}s"
  s0=$(cpu_ticks "$service_pid"); c0=$(cpu_ticks "$chrony_pid")
  sleep "$seconds"
  s1=$(cpu_ticks "$service_pid"); c1=$(cpu_ticks "$chrony_pid")
  hz=$(getconf CLK_TCK)
  echo "SdrService: RSS $(rss_kb "$service_pid") kB, CPU $(awk -v t=$((s1 - s0)) -v h="$hz" -v s="$seconds" 'BEGIN{printf "%.3f%%", 100*t/h/s}')"
  echo "chronyd   : RSS $(rss_kb "$chrony_pid") kB, CPU $(awk -v t=$((c1 - c0)) -v h="$hz" -v s="$seconds" 'BEGIN{printf "%.3f%%", 100*t/h/s}')"
  ;;
junk)
  echo "load: 8 sockets x 32 outstanding requests, ${seconds}s each, loopback; junk: one" \
    "datagram from other sockets with every valid request"
  c=$("$load" "$chrony_port" "$seconds" 8 32)
  echo "chronyd clean     : $c"
  cj=$("$load" "$chrony_port" "$seconds" 8 32 0 1)
  echo "chronyd 50% junk  : $cj"
  s=$("$load" "$own_port" "$seconds" 8 32)
  echo "SdrService clean  : $s"
  sleep 3  # the log writer finishes before the next load
  before=$(server_log_rows)
  sj=$("$load" "$own_port" "$seconds" 8 32 0 1)
  echo "SdrService 50% junk: $sj"
  sleep 1.5
  logged=$(( $(server_log_rows) - before ))
  sr=$(echo "$s" | field answered_per_s); sjr=$(echo "$sj" | field answered_per_s)
  cr=$(echo "$c" | field answered_per_s); cjr=$(echo "$cj" | field answered_per_s)
  echo "valid answered/s with junk / clean: SdrService" \
    "$(awk -v a="$sjr" -v b="$sr" 'BEGIN{printf "%.2f", a/b}'), chronyd" \
    "$(awk -v a="$cjr" -v b="$cr" 'BEGIN{printf "%.2f", a/b}');" \
    "SdrService/chronyd under junk $(awk -v a="$sjr" -v b="$cjr" 'BEGIN{printf "%.2f", a/b}')"
  echo "offset p50 an ordinary client measures under junk, SdrService - chronyd:" \
    "$(awk -v a="$(echo "$sj" | field probe_offset_us_p50)" \
      -v b="$(echo "$cj" | field probe_offset_us_p50)" 'BEGIN{printf "%.0f us", a-b}')"
  # At a rate both servers keep up with: the junk must cost the valid clients nothing.
  rate=$(awk -v a="$cjr" -v b="$sjr" 'BEGIN{printf "%.0f", (a < b ? a : b) * 0.8}')
  s_r=$("$load" "$own_port" "$seconds" 8 32 "$rate")
  sleep 3
  sj_r=$("$load" "$own_port" "$seconds" 8 32 "$rate" 1)
  echo "SdrService at $rate valid/s, clean   : $s_r"
  echo "SdrService at $rate valid/s, 50% junk: $sj_r"
  echo "valid answered/s at that rate, junk / clean:" \
    "$(awk -v a="$(echo "$sj_r" | field answered_per_s)" -v b="$(echo "$s_r" | field answered_per_s)" \
      'BEGIN{printf "%.2f", a/b}')"
  echo "server log: $logged records for $(echo "$sj" | field "answered") answered; event lines" \
    "about junk: $(grep -cE 'RecvBufferEx|not answered|SendBufferTo' "$work/service.log" || true)"
  ;;
accuracy)
  for round in 1 2 3; do
    c=$("$load" "$chrony_port" "$seconds" 1 1 50)
    s=$("$load" "$own_port" "$seconds" 1 1 50)
    echo "round $round offset |us| p50/p99: chronyd $(echo "$c" | field offset_us_p50)/$(echo "$c" | field offset_us_p99)," \
      "SdrService $(echo "$s" | field offset_us_p50)/$(echo "$s" | field offset_us_p99)" \
      "(answered $(echo "$c" | field answered) / $(echo "$s" | field answered))"
  done
  ;;
spoof)
  flood_seconds="${2:-60}"
  quiet_seconds="${SDR_BENCH_QUIET_SECONDS:-20}"
  db_bytes() {  # the database's pages, the write-ahead log's included
    sqlite3 "$db" "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"
  }
  echo "spoof: 1,000 legitimate clients (one request each 10 s) alone ${quiet_seconds}s, then" \
    "${flood_seconds}s under requests forged from 65,536 sources as fast as core ${load_cpu}" \
    "sends them; servers on core ${server_cpu}; both servers' limits on (interval 3, burst 8, leak 2)"
  udp_drops() {  # datagrams the kernel dropped for a full socket queue
    awk '/^Udp:/ {if (!h) {for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1}
      else print $c}' /proc/net/snmp
  }
  rows0=$(server_log_rows); bytes0=$(db_bytes); drops0=$(udp_drops); cpu0=$(cpu_ticks "$service_pid")
  "${load_pin[@]}" "$spoof_bin" "$own_port" "$quiet_seconds" "$flood_seconds" 65536 1000 10.128.0.0 \
    >"$work/spoof.txt" &
  sp=$!
  pids+=("$sp")
  sleep "$quiet_seconds"
  thread_ticks "$service_pid" >"$work/threads0"; core0=$(core_ticks "$server_cpu")
  wait "$sp"
  thread_ticks "$service_pid" >"$work/threads1"; core1=$(core_ticks "$server_cpu")
  s=$(cat "$work/spoof.txt")
  rows1=$(server_log_rows); bytes1=$(db_bytes); drops1=$(udp_drops); cpu1=$(cpu_ticks "$service_pid")
  echo "SdrService: $s"
  echo "  RSS $(rss_kb "$service_pid") kB; CPU over both phases" \
    "$(awk -v t=$((cpu1 - cpu0)) -v h="$(getconf CLK_TCK)" -v s=$((quiet_seconds + flood_seconds)) \
      'BEGIN{printf "%.0f%%", 100*t/h/s}'), answering thread during the flood" \
    "$(busiest_thread "$work/threads0" "$work/threads1" "$flood_seconds");" \
    "datagrams dropped for a full queue (whole machine): $((drops1 - drops0))"
  echo "  core ${server_cpu} during the flood: $(core_split "$core0" "$core1")"
  q=$(echo "$s" | field quiet_rtt_us_p99); f=$(echo "$s" | field flood_rtt_us_p99)
  minutes=$(awk -v a="$quiet_seconds" -v b="$flood_seconds" 'BEGIN{print (a + b) / 60}')
  echo "  client round trip p99: quiet ${q} us, flooded ${f} us, ratio" \
    "$(awk -v a="$f" -v b="$q" 'BEGIN{printf "%.2f", a/b}') (goal <= 2.00)"
  echo "  database: +$((rows1 - rows0)) server-log records, +$((bytes1 - bytes0)) bytes in" \
    "$(awk -v m="$minutes" 'BEGIN{printf "%.2f", m}') min =" \
    "$(awk -v b=$((bytes1 - bytes0)) -v m="$minutes" 'BEGIN{printf "%.0f", b / m / 1024}') kB/min" \
    "(goal < 1024 kB/min)"
  sleep 2
  kill -TERM "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  echo "  event log (counts):"
  grep -E 'rate limit|not recorded|version|SendBufferTo' "$work/service.log" | sed 's/^/    /' |
    tail -16
  sleep 3
  drops0=$(udp_drops); cpu0=$(cpu_ticks "$chrony_pid")
  c=$("${load_pin[@]}" "$spoof_bin" "$chrony_port" "$quiet_seconds" "$flood_seconds" 65536 1000 \
    10.128.0.0)
  drops1=$(udp_drops); cpu1=$(cpu_ticks "$chrony_pid")
  echo "chronyd   : $c"
  echo "  RSS $(rss_kb "$chrony_pid") kB; CPU over both phases" \
    "$(awk -v t=$((cpu1 - cpu0)) -v h="$(getconf CLK_TCK)" -v s=$((quiet_seconds + flood_seconds)) \
      'BEGIN{printf "%.0f%%", 100*t/h/s}'); datagrams dropped for a full queue: $((drops1 - drops0))"
  cq=$(echo "$c" | field quiet_rtt_us_p99); cf=$(echo "$c" | field flood_rtt_us_p99)
  echo "  client round trip p99: quiet ${cq} us, flooded ${cf} us, ratio" \
    "$(awk -v a="$cf" -v b="$cq" 'BEGIN{printf "%.2f", a/b}')"
  ;;
*) echo "usage: $0 throughput|flood|idle|junk|accuracy|spoof [SECONDS]" >&2; exit 2 ;;
esac
