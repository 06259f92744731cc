#!/usr/bin/env bash
# The tunnel broker's memory under load, on the loopback devstack: a registry, THERES theres
# (each its own node key and UDP port, tunnel port 2201 forwarded to a local sink that answers
# with the count of bytes it read), and this device enrolled into a fresh app state directory.
# The broker is made to hold one tunnel per there; then THERES proxy runs at once, one per there,
# each move MIB MiB: first all to the sink, then all through the there's echo (both directions
# at once). Every byte is checked to have arrived.
#
# The figure is the broker's peak resident set (VmHWM of /proc/PID/status) during each phase,
# beside the target (64 MiB) and beside anchors of the same broker in the same run: its VmHWM
# with the tunnels idle before the streams, and its VmRSS once the streams have ended. Peaks are
# reset at each phase's start (clear_refs), so each is that phase's own.
#
#   bash bench/tunnel_memory.sh [build dir]     # default: ./build-bench-release
#   THERES=10 MIB=64 bash bench/tunnel_memory.sh build
#
# Needs cobble-ssh and the devstack programs built in the build directory (they are built here
# when the directory is configured), nc (OpenBSD) and perl.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-bench-release}" && pwd)
theres=${THERES:-10}
mib=${MIB:-64}
target_mib=64

# shellcheck source=scripts/devstack_lib.sh
source "$root/scripts/devstack_lib.sh"
devstack_init tunnel_memory "$build"
devstack_build "$build" cobble-ssh cobble-devstack-registry cobble-devstack-there
devstack_require "$bin" "$registry" "$there" nc perl timeout

trap devstack_teardown EXIT  # shows the end of runs.log when the run fails
devstack_workdir
: >"$work/runs.log"

devstack_sink

devstack_registry bench-device
for i in $(seq 0 $((theres - 1))); do
  devstack_there "there$i" --name "box$i" --forward "2201=127.0.0.1:$sink_port"
done
export COBBLE_STATE_DIR=$app COBBLE_SERVER= COBBLE_DEBUG=

status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# Fails, with its last log lines, when a there has died (during the phase named).
check_theres() {
  local i
  for i in "${!there_pids[@]}"; do
    kill -0 "${there_pids[$i]}" 2>/dev/null && continue
    echo "tunnel_memory: there box$i died during the $1" >&2
    tail -n 5 "$work/there$i.log" >&2
    exit 1
  done
}

# --- one tunnel per there, idle -------------------------------------------------------------------

echo "== tunnels" >>"$work/runs.log"
for i in $(seq 0 $((theres - 1))); do
  echo x | timeout 60 "$bin" "box$i" 7 >/dev/null 2>>"$work/runs.log" ||
    { check_theres "dials"; ds_fail "the first dial of box$i failed"; }
done
broker=$(devstack_brokers)
[ "$(wc -w <<<"$broker")" = 1 ] || ds_fail "want one broker after the dials, have: $broker"
hwm_idle=$(status_kib "$broker" VmHWM)
rss_idle=$(status_kib "$broker" VmRSS)

# --- the busy streams -----------------------------------------------------------------------------

# phase <name> <port> <filter>: THERES proxy runs at once, one per there, each piping MIB MiB of
# zeros to tunnel port <port>; each run's output, through <filter>, must be the byte count. Sets
# phase_hwm, the broker's peak (KiB) over the phase, and phase_rate, its aggregate MiB/s.
phase() {
  local name=$1 port=$2 filter=$3 i t0 t1 run_pids=()
  echo "== $name" >>"$work/runs.log"
  echo 5 >"/proc/$broker/clear_refs" 2>/dev/null || hwm_reset=0  # VmHWM back to VmRSS
  t0=$(date +%s%N)
  for i in $(seq 0 $((theres - 1))); do
    head -c "${mib}M" /dev/zero | timeout 300 "$bin" "box$i" "$port" 2>>"$work/runs.log" |
      $filter >"$work/$name$i.out" &
    run_pids+=($!)
  done
  for i in "${!run_pids[@]}"; do wait "${run_pids[$i]}" || true; done
  t1=$(date +%s%N)
  check_theres "$name"
  [ "$(devstack_brokers)" = "$broker" ] || ds_fail "the broker changed during the $name"
  for i in $(seq 0 $((theres - 1))); do
    [ "$(tr -d ' \n' <"$work/$name$i.out")" = $((mib << 20)) ] ||
      ds_fail "$name: box$i carried \"$(head -c 80 "$work/$name$i.out")\", not $((mib << 20))"
  done
  phase_hwm=$(status_kib "$broker" VmHWM)
  phase_rate=$(awk -v b=$((theres * mib)) -v ns=$((t1 - t0)) 'BEGIN {printf "%.1f", b / (ns / 1e9)}')
}

hwm_reset=1
phase sink 2201 cat
hwm_sink=$phase_hwm rate_sink=$phase_rate
phase echo 7 "wc -c"
hwm_echo=$phase_hwm rate_echo=$phase_rate
sleep 1  # the streams' last segments and control blocks go
rss_after=$(status_kib "$broker" VmRSS)
hwm_life=$(awk -v a="$hwm_idle" -v b="$hwm_sink" -v c="$hwm_echo" \
  'BEGIN {m = a; if (b > m) m = b; if (c > m) m = c; print m}')

# --- the table ------------------------------------------------------------------------------------

mib_of() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }

# row <figure> <KiB>: the figure beside the target and both anchors.
row() {
  awk -v f="$1" -v v="$(mib_of "$2")" -v t="$target_mib" -v idle="$(mib_of "$hwm_idle")" \
    -v after="$(mib_of "$rss_after")" 'BEGIN {
    printf "%-34s %8.2f  %6d  %-6s  %16.2f  %18.2f\n", f, v, t, (v <= t) ? "met" : "MISSED",
      idle, after
  }'
}

echo
echo "tunnel broker memory: $theres tunnels, $theres streams at once of $mib MiB each;" \
  "$(nproc) CPUs, $(uname -sr)"
echo "anchors: the same broker's VmHWM with its $theres tunnels idle before the streams, and its"
echo "VmRSS once they have ended (VmRSS with the tunnels idle: $(mib_of "$rss_idle") MiB)"
echo
printf "%-34s %8s  %6s  %-6s  %16s  %18s\n" "figure (MiB)" value target "" "anchor: idle HWM" \
  "anchor: RSS after"
row "broker VmHWM, $theres sink streams" "$hwm_sink"
row "broker VmHWM, $theres echo streams" "$hwm_echo"
row "broker VmHWM, its whole run" "$hwm_life"
echo
echo "aggregate rate: sink $rate_sink MiB/s, echo $rate_echo MiB/s each way"
[ "$hwm_reset" = 1 ] ||
  echo "(VmHWM could not be reset here: each phase's peak includes the ones before it)"
if grep -qv '^== ' "$work/runs.log"; then
  echo
  echo "what the runs wrote on standard error, by phase:"
  sed 's/^/  /' "$work/runs.log"
fi
