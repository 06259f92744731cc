#!/usr/bin/env bash
# Benchmarks of the proxy run, on the loopback devstack: a registry, THERES theres (each carrying
# tunnel port 2200 to a local banner server and 2201 to a local sink), and this device enrolled
# into a fresh app state directory. Every figure is printed beside an anchor measured in the same
# run, against the same local service:
#
#   warm start   process start to the first byte of the banner, broker and tunnel up and the
#                endpoint cached; anchor: a direct `nc` to the banner server (median of RUNS)
#   cold start   the same with no broker running (it is stopped before each run)
#   throughput   MIB MiB piped through `cobble-ssh box0 2201` until the sink has read it all and
#                closed; anchor: the same through `socat` straight to the sink (median of 3)
#   memory       max RSS of the proxy run during that transfer (anchor: socat's), and peak RSS
#                (VmHWM) of a fresh broker holding one tunnel per there (anchor: one tunnel)
#
#   bash bench/proxy_bench.sh [build dir]     # default: ./build-bench-release
#   RUNS=20 MIB=512 THERES=10 bash bench/proxy_bench.sh build
#
# Needs cobble-ssh and the devstack programs built in the build directory (they are built here
# when the directory is configured), nc (OpenBSD), socat, perl and GNU time (/usr/bin/time).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-bench-release}" && pwd)
runs=${RUNS:-20}
mib=${MIB:-512}
theres=${THERES:-10}

# shellcheck source=scripts/devstack_lib.sh
source "$root/scripts/devstack_lib.sh"
devstack_init proxy_bench "$build"
devstack_build "$build" cobble-ssh cobble-devstack-registry cobble-devstack-there
devstack_require "$bin" "$registry" "$there" /usr/bin/time nc socat perl

# The broker serving this run's app state directory; "" when none runs.
broker_pid() { devstack_brokers | head -n 1; }

trap devstack_teardown EXIT  # shows the end of runs.log when the run fails
devstack_workdir

median() {  # of the numbers on standard input, one a line
  sort -g | awk '{v[NR] = $1} END {m = NR / 2; print NR % 2 ? v[m + 0.5] : (v[m] + v[m + 1]) / 2}'
}

# first_byte_ms <command...>: milliseconds from just before the fork to the first byte on the
# command's standard output (standard input is /dev/null); then drains the output and reaps the
# command, untimed. Fails when the command wrote nothing or ran over 30 s.
first_byte_ms() {
  perl -MTime::HiRes=time -e '
    pipe(my $r, my $w) or die "pipe: $!";
    my $t0 = time;
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
      close $r;
      open STDOUT, ">&", $w or die;
      open STDIN, "<", "/dev/null" or die;
      exec @ARGV or exit 127;
    }
    close $w;
    local $SIG{ALRM} = sub { kill "KILL", $pid; die "timed out: @ARGV\n" };
    alarm 30;
    my $n = sysread($r, my $buf, 1);
    my $t1 = time;
    1 while sysread($r, $buf, 65536);
    waitpid $pid, 0;
    alarm 0;
    die "no output from @ARGV (status $?)\n" unless $n;
    printf "%.3f\n", ($t1 - $t0) * 1000;
  ' -- "$@" 2>>"$work/runs.log"
}

# transfer_s <check> <rss file> <command...>: seconds to pipe MIB MiB of zeros through the command
# until it exits; its max RSS in KiB goes to the rss file. With check "count" the command must
# print what the sink answers, the count of bytes it read; with "none" its output and exit status
# are not looked at (the there's own sink closes without a word, which the proxy reports).
transfer_s() {
  local check=$1 rss=$2; shift 2
  local t0 t1 got
  t0=$(date +%s%N)
  got=$(head -c "${mib}M" /dev/zero |
    { /usr/bin/time -f %M -o "$rss" "$@" 2>>"$work/runs.log" || [ "$check" = none ]; })
  t1=$(date +%s%N)
  if [ "$check" = count ] && [ "$got" != $((mib << 20)) ]; then
    echo "proxy_bench: the sink read \"$got\" bytes through $*, not $((mib << 20))" >&2
    return 1
  fi
  awk -v ns=$((t1 - t0)) 'BEGIN {printf "%.4f\n", ns / 1e9}'
}

vm_hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# Fails, with its last log lines, when a there has died (during the phase named).
check_theres() {
  local i st
  for i in "${!there_pids[@]}"; do
    kill -0 "${there_pids[$i]}" 2>/dev/null && continue
    st=0
    wait "${there_pids[$i]}" || st=$?
    echo "proxy_bench: there box$i died (exit status $st) during the $1" >&2
    tail -n 5 "$work/there$i.log" >&2
    exit 1
  done
}

# A dial that had to work failed: says whether a there died, else that the dial failed.
dial_failed() {
  check_theres "$1"
  echo "proxy_bench: a dial failed during the $1" >&2
  exit 1
}

# --- the local services the tunnel ports lead to --------------------------------------------------

# A banner server: writes one line on accept and closes, as an SSH server opens a connection.
perl -MIO::Socket::INET -e '
  my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 128,
                                ReuseAddr => 1) or die "listen: $!";
  $| = 1;
  print $l->sockport, "\n";
  $SIG{PIPE} = "IGNORE";
  while (my $c = $l->accept) {
    syswrite $c, "SSH-2.0-bench banner\r\n";
    shutdown $c, 1;
    close $c;
  }
' >"$work/banner.port" 2>"$work/banner.log" &
pids+=($!)
wait_for 10 test -s "$work/banner.port" || { cat "$work/banner.log" >&2; exit 1; }
banner_port=$(cat "$work/banner.port")

devstack_sink

# --- the devstack ---------------------------------------------------------------------------------

devstack_registry bench-device
for i in $(seq 0 $((theres - 1))); do
  devstack_there "there$i" --name "box$i" \
    --forward "2200=127.0.0.1:$banner_port" --forward "2201=127.0.0.1:$sink_port"
done

export COBBLE_STATE_DIR=$app COBBLE_SERVER= COBBLE_DEBUG=

# The first run starts the broker, makes box0's tunnel and caches its endpoint.
first_byte_ms "$bin" box0 2200 >/dev/null
[ -n "$(broker_pid)" ] || { echo "proxy_bench: no broker after the first run" >&2; exit 1; }

# --- warm start, anchored by nc, interleaved so both see the same machine -------------------------

: >"$work/nc.ms"
: >"$work/warm.ms"
warm_failed=0
echo "== warm runs" >>"$work/runs.log"
for _ in $(seq "$runs"); do
  first_byte_ms nc 127.0.0.1 "$banner_port" >>"$work/nc.ms"
  if ! first_byte_ms "$bin" box0 2200 >>"$work/warm.ms"; then
    warm_failed=$((warm_failed + 1))
    check_theres "warm runs"
  fi
done

# --- cold start: no broker when the run begins ----------------------------------------------------

: >"$work/cold.ms"
cold_failed=0
echo "== cold runs" >>"$work/runs.log"
for _ in $(seq "$runs"); do
  devstack_stop_brokers
  if ! first_byte_ms "$bin" box0 2200 >>"$work/cold.ms"; then
    cold_failed=$((cold_failed + 1))
    check_theres "cold runs"
  fi
done

# --- a fresh broker holding one tunnel, then one per there ----------------------------------------

echo "== broker tunnels" >>"$work/runs.log"
devstack_stop_brokers
echo x | "$bin" box0 7 >/dev/null 2>>"$work/runs.log" || dial_failed "first dial"
broker=$(broker_pid)
hwm_one=$(vm_hwm_kib "$broker")
for i in $(seq 1 $((theres - 1))); do
  echo x | "$bin" "box$i" 7 >/dev/null 2>>"$work/runs.log" || dial_failed "dials of every there"
done
if [ "$(broker_pid)" != "$broker" ]; then
  echo "proxy_bench: the broker changed while dialing" >&2
  exit 1
fi
check_theres "dials of every there"
hwm_all=$(vm_hwm_kib "$broker")
rss_all=$(awk '/^VmRSS:/ {print $2}' "/proc/$broker/status")

# --- throughput, with the proxy run's max RSS -----------------------------------------------------

# The larger of the max RSS so far (KiB) and the one in the rss file (GNU time's last line).
max_rss() { awk -v m="$1" 'END {print ($1 > m) ? $1 : m}' "$work/rss"; }

: >"$work/socat.s"
: >"$work/proxy.s"
: >"$work/proxy9.s"
socat_rss=0 proxy_rss=0
echo "== throughput (the there's own sink at port 9 closes without a word)" >>"$work/runs.log"
for _ in 1 2 3; do
  transfer_s count "$work/rss" socat - "TCP:127.0.0.1:$sink_port" >>"$work/socat.s"
  socat_rss=$(max_rss "$socat_rss")
  transfer_s count "$work/rss" "$bin" box0 2201 >>"$work/proxy.s"
  proxy_rss=$(max_rss "$proxy_rss")
  transfer_s none "$work/rss" "$bin" box0 9 >>"$work/proxy9.s"
  proxy_rss=$(max_rss "$proxy_rss")
done
check_theres "transfers"
hwm_after=$(vm_hwm_kib "$broker")

# --- the table ------------------------------------------------------------------------------------

for f in warm cold; do
  [ -s "$work/$f.ms" ] || { echo "proxy_bench: every $f run failed" >&2; exit 1; }
done
nc_ms=$(median <"$work/nc.ms")
warm_ms=$(median <"$work/warm.ms")
cold_ms=$(median <"$work/cold.ms")
socat_mibs=$(median <"$work/socat.s" | awk -v m="$mib" '{printf "%.1f", m / $1}')
proxy_mibs=$(median <"$work/proxy.s" | awk -v m="$mib" '{printf "%.1f", m / $1}')
proxy9_mibs=$(median <"$work/proxy9.s" | awk -v m="$mib" '{printf "%.1f", m / $1}')

# row <figure> <value> <unit> <anchor name> <anchor value> <cmp> <target>: cmp is "le" (ratio
# at most target), "ge" (ratio at least target), "abs" (value at most target, same unit), "-".
row() {
  awk -v f="$1" -v v="$2" -v u="$3" -v an="$4" -v a="$5" -v cmp="$6" -v t="$7" 'BEGIN {
    ratio = (a > 0) ? v / a : 0
    if (cmp == "le") { tt = "ratio <= " t; met = (ratio <= t) ? "met" : "MISSED" }
    else if (cmp == "ge") { tt = "ratio >= " t; met = (ratio >= t) ? "met" : "MISSED" }
    else if (cmp == "abs") { tt = "< " t " " u; met = (v < t) ? "met" : "MISSED" }
    else { tt = "-"; met = "-" }
    printf "%-34s %10.2f %-6s %-22s %10.2f %7.2f  %-16s %s\n", f, v, u, an, a, ratio, tt, met
  }'
}

kib_to_mib() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }

echo
echo "proxy benchmarks: $runs runs per start figure (median), $mib MiB per transfer (median of 3),"
echo "$theres theres; $(nproc) CPUs, $(uname -sr)"
echo
printf "%-34s %10s %-6s %-22s %10s %7s  %-16s %s\n" \
  figure value unit anchor "anchor" ratio target ""
row "warm start, first byte" "$warm_ms" ms "nc direct" "$nc_ms" le 3
row "cold start, first byte" "$cold_ms" ms "nc direct" "$nc_ms" - -
row "throughput, forwarded sink" "$proxy_mibs" MiB/s "socat direct" "$socat_mibs" ge 0.9
row "throughput, there's own sink" "$proxy9_mibs" MiB/s "socat direct" "$socat_mibs" - -
row "proxy run max RSS (transfer)" "$(kib_to_mib "$proxy_rss")" MiB "socat max RSS" \
  "$(kib_to_mib "$socat_rss")" abs 16
row "broker VmHWM, $theres tunnels" "$(kib_to_mib "$hwm_all")" MiB "broker, 1 tunnel" \
  "$(kib_to_mib "$hwm_one")" abs 32
row "broker VmRSS, $theres tunnels" "$(kib_to_mib "$rss_all")" MiB "broker, 1 tunnel" \
  "$(kib_to_mib "$hwm_one")" - -
row "broker VmHWM after the transfers" "$(kib_to_mib "$hwm_after")" MiB "broker, 1 tunnel" \
  "$(kib_to_mib "$hwm_one")" - -
echo
echo "spread (min / max): warm $(sort -g "$work/warm.ms" | sed -n '1p;$p' | paste -sd/)" \
  "ms, cold $(sort -g "$work/cold.ms" | sed -n '1p;$p' | paste -sd/) ms," \
  "nc $(sort -g "$work/nc.ms" | sed -n '1p;$p' | paste -sd/) ms"
echo "failed runs: warm $warm_failed of $runs, cold $cold_failed of $runs" \
  "(the medians are of the others)"
if grep -qv '^== ' "$work/runs.log"; then
  echo
  echo "what the runs wrote on standard error, by phase:"
  sed 's/^/  /' "$work/runs.log"
fi
