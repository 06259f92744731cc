# shellcheck shell=bash disable=SC2034  # sourced; the variables it sets are for its callers
# The loopback devstack as the demo and the shell benchmarks bring it up: the programs of a build
# directory, a work directory, a registry with this device enrolled into a fresh app state
# directory, theres, an sshd, and a teardown that stops all of it (the tunnel broker too, which
# is no child of the script) and removes the work directory. Sourced, not run:
#
#   source "$root/scripts/devstack_lib.sh"
#   devstack_init my_bench "$build"        # names errors "my_bench: ..."; sets bin registry ...
#   trap devstack_teardown EXIT            # or a cleanup of the script's own that calls it
#   devstack_workdir                       # sets work, reg, app
#   devstack_registry bench-device
#   devstack_there there0 --name box0 --forward ...
#
# Every process it starts goes into the array `pids` (the theres into `there_pids` too). The
# caller sets `set -euo pipefail`.

# devstack_init <label> <build dir>: the programs of the build directory (bin, registry, there,
# relay) and the signals that must still run the EXIT trap.
devstack_init() {
  ds_label=$1
  bin=$2/bin/cobble-ssh
  registry=$2/devstack/registry/cobble-devstack-registry
  there=$2/devstack/there/cobble-devstack-there
  relay=$2/devstack/relay/cobble-devstack-relay
  work=""
  reg=""
  app=""
  pids=()
  there_pids=()
  # Without these an interrupted or terminated run would exit without its EXIT trap and leave
  # the stack running.
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

ds_fail() { echo "$ds_label: $*" >&2; exit 1; }

# devstack_build <build dir> <target...>: builds the targets when the directory is configured;
# a failed build measures the programs already built.
devstack_build() {
  local build=$1; shift
  [ -f "$build/build.ninja" ] || return 0
  cmake --build "$build" --target "$@" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null ||
    echo "$ds_label: the build failed; measuring the programs already built" >&2
}

# devstack_require <program or command...>: a path must be executable, a name must be on PATH.
devstack_require() {
  local p
  for p in "$@"; do
    case "$p" in
      /*) [ -x "$p" ] || ds_fail "missing $p" ;;
      *) command -v "$p" >/dev/null || ds_fail "needs $p" ;;
    esac
  done
}

# The work directory of this run, with the registry's state (reg) and the app state (app) in it.
devstack_workdir() {
  work=$(mktemp -d "/tmp/cobble-$ds_label.XXXXXX")
  reg=$work/registry
  app=$work/app
  mkdir -p "$reg" "$app"
}

wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  return 1
}

free_port() {  # a loopback TCP port nothing listens on
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    nc -z 127.0.0.1 "$p" 2>/dev/null || { echo "$p"; return; }
  done
  ds_fail "no free port"
}

# devstack_sink: a counting sink on loopback: reads each connection to its end (each in a process
# of its own, so streams run at once), answers with the count of bytes it read, and closes it;
# sets sink_port. Its pid joins pids.
devstack_sink() {
  perl -MIO::Socket::INET -e '
    my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 128,
                                  ReuseAddr => 1) or die "listen: $!";
    $| = 1;
    print $l->sockport, "\n";
    $SIG{CHLD} = "IGNORE";
    while (1) {
      my $c = $l->accept or next;
      if (fork == 0) {
        my ($buf, $n, $total) = ("", 0, 0);
        $total += $n while ($n = sysread($c, $buf, 1 << 20));
        syswrite $c, "$total\n";
        exit 0;
      }
      close $c;
    }
  ' >"$work/sink.port" 2>"$work/sink.log" &
  pids+=($!)
  wait_for 10 test -s "$work/sink.port" || { cat "$work/sink.log" >&2; exit 1; }
  sink_port=$(cat "$work/sink.port")
}

# devstack_registry <device id>: the registry on loopback (plain HTTP, development mode), and
# this device enrolled into $app; sets base_url.
devstack_registry() {
  "$registry" serve --listen 127.0.0.1:0 --state "$reg" >"$work/registry.log" 2>&1 &
  pids+=($!)
  wait_for 30 test -s "$reg/base_url" || { cat "$work/registry.log" >&2; exit 1; }
  base_url=$(cat "$reg/base_url")
  "$registry" enroll --state "$reg" --app-state "$app" --base-url "$base_url" --device-id "$1" \
    >"$work/enroll.log" || { cat "$work/enroll.log" >&2; exit 1; }
}

# devstack_there <log name> <there arguments...>: a there with --registry-state and an
# ephemeral UDP port on loopback, up once it prints its ready line (into $work/<log name>.out;
# its log is $work/<log name>.log). One at a time: each there adds itself to the registry's
# configuration file.
devstack_there() {
  local name=$1; shift
  "$there" --listen 127.0.0.1:0 --registry-state "$reg" "$@" >"$work/$name.out" \
    2>"$work/$name.log" &
  pids+=($!)
  there_pids+=($!)
  wait_for 30 grep -q '^ready ' "$work/$name.out" || { cat "$work/$name.log" >&2; exit 1; }
}

# devstack_sshd <dir> [sshd_config lines...]: an sshd on a free loopback port (ssh_port) with its
# own host key (<dir>/host_key) and one authorised user key (<dir>/user_key).
devstack_sshd() {
  local dir=$1; shift
  mkdir -p "$dir"
  ssh_port=$(free_port)
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  {
    cat <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
    printf '%s\n' "$@"
  } >"$dir/sshd_config"
  [ "$(id -u)" -ne 0 ] || mkdir -p -m 0755 /run/sshd
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$work/sshd.log" &
  pids+=($!)
  wait_for 30 nc -z 127.0.0.1 "$ssh_port" || { cat "$work/sshd.log" >&2; exit 1; }
}

# The pids of the tunnel brokers serving $app, by their socket paths (none: nothing).
devstack_brokers() {
  local sock
  [ -n "$app" ] || return 0
  for sock in "$app"/run/*.sock; do
    [ -S "$sock" ] || continue
    pgrep -f -- "tunnel-broker --socket $sock" || true
  done
}

# Stops the brokers of $app and waits (up to 5 s, then SIGKILL) until they are gone.
devstack_stop_brokers() {
  local pid
  for pid in $(devstack_brokers); do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 500); do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.01; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

# Stops the brokers and every process in pids, then removes the work directory. As the EXIT trap
# of a failed run, it first shows the last lines of $work/runs.log, where the benchmarks gather
# what their runs wrote on standard error.
devstack_teardown() {
  local rc=$?
  set +e
  if [ "$rc" -ne 0 ] && [ -n "$work" ] && [ -s "$work/runs.log" ]; then
    echo "$ds_label: failed; the last lines the runs wrote:" >&2
    tail -n 20 "$work/runs.log" >&2
  fi
  devstack_stop_brokers
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -z "$work" ] || rm -rf "$work"
}
