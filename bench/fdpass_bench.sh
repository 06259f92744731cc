#!/usr/bin/env bash
# Memory of concurrent OpenSSH sessions through cobble-ssh, with and without handing the
# connection to ssh (`ProxyCommand cobble-ssh --fdpass %h %p` with `ProxyUseFdpass yes`), on the
# loopback devstack: a registry, one there whose tunnel port 22 is forwarded to a real sshd, and
# this device enrolled into a fresh app state directory. SESSIONS sessions (default 20) are
# opened at once and held open; once every one has logged in, the figure is the sum of the
# resident set sizes (VmRSS) of all cobble-ssh processes of the state directory: the proxy runs
# and the tunnel broker, which carries every session either way. Printed side by side, with the
# process counts and the broker's own share.
#
#   bash bench/fdpass_bench.sh [build dir]     # default: ./build-bench-release
#   SESSIONS=50 bash bench/fdpass_bench.sh build
#
# Needs cobble-ssh and the devstack programs built in the build directory (they are built here
# when the directory is configured), OpenSSH's client and server, and nc (OpenBSD).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-bench-release}" && pwd)
sessions=${SESSIONS:-20}

# shellcheck source=scripts/devstack_lib.sh
source "$root/scripts/devstack_lib.sh"
devstack_init fdpass_bench "$build"
devstack_build "$build" cobble-ssh cobble-devstack-registry cobble-devstack-there
devstack_require "$bin" "$registry" "$there" /usr/sbin/sshd /usr/bin/ssh /usr/bin/ssh-keygen nc
ssh_pids=()

# The cobble-ssh processes of this run's state directory: proxy runs and workers ("proxy") or
# tunnel brokers ("broker").
cobble_pids() {
  local pid args
  for pid in $(pgrep -f -- "^$bin( |$)" || true); do
    args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "COBBLE_STATE_DIR=$app" || continue
    case "$args" in
      "$bin tunnel-broker "*) [ "$1" = broker ] && echo "$pid" ;;
      "$bin known-hosts "*) ;;
      *) [ "$1" = proxy ] && echo "$pid" ;;
    esac
  done
  return 0
}

rss_kib() {  # the summed VmRSS of the given pids (gone ones count 0)
  local pid total=0 v
  for pid in "$@"; do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

end_sessions() {
  { exec 9>&-; } 2>/dev/null || true  # the sessions' shared standard input ends
  local pid
  for pid in "${ssh_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ssh_pids=()
}

cleanup() {
  set +e
  end_sessions
  devstack_teardown
}
trap cleanup EXIT
devstack_workdir
sshdir=$work/ssh

# --- the devstack and the sshd --------------------------------------------------------------------

devstack_registry bench-device
devstack_sshd "$sshdir" "MaxStartups 100" "MaxSessions 100"
devstack_there there --name box --forward "22=127.0.0.1:$ssh_port" --services ssh \
  --ssh-host-key "$sshdir/host_key.pub"

export COBBLE_STATE_DIR=$app COBBLE_SERVER= COBBLE_DEBUG=

# ssh_box <out file> <ProxyCommand> <remote command> [ssh options...]
ssh_box() {
  local out=$1 proxy=$2 command=$3; shift 3
  ssh -F /dev/null -i "$sshdir/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/dev/null \
    -o GlobalKnownHostsFile=/dev/null -o "KnownHostsCommand=$bin known-hosts %H" \
    -o LogLevel=ERROR -o "ProxyCommand=$proxy" "$@" box "$command" >"$out" 2>>"$work/ssh.log"
}

# The first session starts the broker and caches the endpoint; both modes then find them.
ssh_box "$work/warmup.out" "$bin %h %p" 'echo warm' </dev/null
[ "$(cat "$work/warmup.out")" = warm ] || { echo "fdpass_bench: warm-up failed" >&2; exit 1; }

# measure <plain|fdpass> <label> <ProxyCommand> [ssh options...]: opens the sessions, waits
# until each has logged in (and, with the hand-off, until the proxy runs have gone), and adds
# one row to the table.
measure() {
  local mode=$1 label=$2 proxy=$3; shift 3
  local i
  rm -f "$work"/s*.out
  mkfifo "$work/hold"
  exec 9<>"$work/hold"  # held open: every session's standard input, ended by end_sessions
  for i in $(seq "$sessions"); do
    ssh_box "$work/s$i.out" "$proxy" 'echo ready; read x' "$@" <"$work/hold" 9>&- &
    ssh_pids+=($!)
  done
  all_ready() { [ "$(cat "$work"/s*.out 2>/dev/null | grep -c '^ready$')" -eq "$sessions" ]; }
  wait_for 120 all_ready || { echo "fdpass_bench: not every session logged in" >&2; \
    tail -n 5 "$work/ssh.log" >&2; exit 1; }
  # Workers left by the hand-off finish their background records, which takes moments here.
  [ "$mode" = plain ] || wait_for 40 test -z "$(cobble_pids proxy)" || true
  local proxies brokers
  proxies=$(cobble_pids proxy | xargs)
  brokers=$(cobble_pids broker | xargs)
  # shellcheck disable=SC2086
  printf "%-44s %9d %9d %12.2f %12.2f\n" "$label" \
    "$(wc -w <<<"$proxies")" "$(wc -w <<<"$brokers")" \
    "$(awk -v k="$(rss_kib $proxies $brokers)" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="$(rss_kib $brokers)" 'BEGIN {print k / 1024}')" >>"$work/table"
  end_sessions
  rm -f "$work/hold"
  for i in $(seq "$sessions"); do
    [ "$(head -n 1 "$work/s$i.out")" = ready ] || { echo "fdpass_bench: session $i failed" >&2; exit 1; }
  done
}

: >"$work/table"
measure plain "cobble-ssh %h %p" "$bin %h %p"
measure fdpass "cobble-ssh --fdpass %h %p, ProxyUseFdpass" "$bin --fdpass %h %p" \
  -o ProxyUseFdpass=yes

echo
echo "memory of $sessions concurrent ssh sessions through cobble-ssh; $(nproc) CPUs, $(uname -sr)"
echo
printf "%-44s %9s %9s %12s %12s\n" "ProxyCommand" "proxies" "brokers" "sum RSS MiB" "broker MiB"
cat "$work/table"
if [ -s "$work/ssh.log" ]; then
  echo
  echo "what ssh wrote on standard error:"
  sed 's/^/  /' "$work/ssh.log"
fi
