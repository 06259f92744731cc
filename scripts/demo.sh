#!/usr/bin/env bash
# The main job on a fresh machine: install, build, bring up the devstack on loopback (a registry,
# a relay, a there forwarding port 22 to a real sshd and registered at the relay too), enrol this
# device into a fresh desktop-app state directory, and reach the there with a real `ssh` through
# cobble-ssh as its ProxyCommand.
#
#   bash scripts/demo.sh            # everything is torn down at the end
#   KEEP=1 bash scripts/demo.sh     # leaves the stack running and prints how to use it by hand
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
bash "$root/scripts/setup.sh" "$build"

bin=$build/bin/cobble-ssh
registry=$build/devstack/registry/cobble-devstack-registry
there=$build/devstack/there/cobble-devstack-there
relay=$build/devstack/relay/cobble-devstack-relay
for b in "$bin" "$registry" "$there" "$relay"; do
  [ -x "$b" ] || { echo "demo: missing $b" >&2; exit 1; }
done

work=$(mktemp -d /tmp/cobble-demo.XXXXXX)
reg=$work/registry
app=$work/app
sshdir=$work/ssh
mkdir -p "$reg" "$app" "$sshdir"
pids=()

cleanup() {
  # The broker the first run started idles out by itself; stopping it here keeps nothing behind.
  for sock in "$app"/run/*.sock; do
    [ -S "$sock" ] && pkill -f -- "tunnel-broker --socket $sock" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
if [ "${KEEP:-}" != 1 ]; then trap cleanup EXIT; fi

say() { printf '\n== %s\n' "$*"; }

wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    nc -z 127.0.0.1 "$p" 2>/dev/null || { echo "$p"; return; }
  done
  echo "demo: no free port" >&2; exit 1
}

say "registry: cobble-devstack-registry serve (plain HTTP on loopback, development mode)"
"$registry" serve --listen 127.0.0.1:0 --state "$reg" >"$work/registry.log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$reg/base_url" || { cat "$work/registry.log" >&2; exit 1; }
base_url=$(cat "$reg/base_url")
echo "listening at $base_url"

say "enrolling this device into the desktop-app state directory $app"
"$registry" enroll --state "$reg" --app-state "$app" --base-url "$base_url" --device-id demo-device

say "sshd on loopback, with its own host key and one authorised key"
ssh_port=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$sshdir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$sshdir/user_key"
cp "$sshdir/user_key.pub" "$sshdir/authorized_keys"
cat >"$sshdir/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $sshdir/host_key
AuthorizedKeysFile $sshdir/authorized_keys
PidFile $sshdir/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
[ "$(id -u)" -ne 0 ] || mkdir -p -m 0755 /run/sshd
/usr/sbin/sshd -D -e -f "$sshdir/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_for 30 nc -z 127.0.0.1 "$ssh_port" || { cat "$work/sshd.log" >&2; exit 1; }
echo "sshd on 127.0.0.1:$ssh_port"

# The there's node key is made here so that the relay can be told which node may register.
there_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
there_node=$(printf "$(sed 's/../\\x&/g' <<<"$there_key")" | base64 | wg pubkey | base64 -d |
  od -An -tx1 | tr -d ' \n')

say "relay: cobble-devstack-relay (TLS from the registry's CA; relay admission and packet relay)"
"$relay" --registry-state "$reg" --theres "nodekey:$there_node" >"$work/relay.out" \
  2>"$work/relay.log" &
pids+=($!)
wait_for 30 grep -q '^listening ' "$work/relay.out" || { cat "$work/relay.log" >&2; exit 1; }
relay_port=$(sed -n 's/^listening //p' "$work/relay.out")
echo "listening at 127.0.0.1:$relay_port"
# Devices trust the relay's TLS certificate through the registry's CA.
export COBBLE_RELAY_CA_FILE=$reg/ca.pem

say "there \"demo\": WireGuard on loopback UDP and through the relay, tunnel port 22 forwarded to the sshd"
# The registry reports the sshd's host key as the there's, so ssh checks it strictly with no
# known_hosts file and no first-use prompt (KnownHostsCommand below).
"$there" --name demo --listen 127.0.0.1:0 --registry-state "$reg" --key "privkey:$there_key" \
  --relay "127.0.0.1:$relay_port" --relay-ca "$reg/ca.pem" --ssh-host-key "$sshdir/host_key.pub" \
  --forward "22=127.0.0.1:$ssh_port" --services ssh >"$work/there.out" 2>"$work/there.log" &
pids+=($!)
wait_for 30 grep -q '^ready ' "$work/there.out" || { cat "$work/there.log" >&2; exit 1; }
echo "$(grep '^ready ' "$work/there.out" | cut -d' ' -f1,2) (UDP port)"

# Host keys are checked strictly, against what the registry reported for the there only: no
# known_hosts file is read or written.
ssh_demo() {
  COBBLE_STATE_DIR=$app ssh -F /dev/null -i "$sshdir/user_key" -o IdentitiesOnly=yes \
    -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/dev/null \
    -o GlobalKnownHostsFile=/dev/null -o "KnownHostsCommand=$bin known-hosts %H" \
    -o LogLevel=ERROR -o "ProxyCommand=${proxy_command:-$bin %h %p}" demo "$@"
}

say "ssh -o ProxyCommand='cobble-ssh %h %p' -o KnownHostsCommand='cobble-ssh known-hosts %H' demo"
echo "   (first run: starts the tunnel broker; the host key is the one the registry reported)"
start=$(date +%s%N)
ssh_demo 'echo "hello from $(hostname) as $(id -un), through cobble-ssh"; uname -sr'
echo "($(( ($(date +%s%N) - start) / 1000000 )) ms)"

say "the same again (the broker's tunnel is reused, the endpoint comes from account.json)"
start=$(date +%s%N)
ssh_demo 'echo "second connection: $(date -u +%H:%M:%S)"'
echo "($(( ($(date +%s%N) - start) / 1000000 )) ms)"

say "the same with ProxyUseFdpass: ssh takes the broker connection itself, no cobble-ssh stays"
start=$(date +%s%N)
proxy_command="$bin --fdpass %h %p" ssh_demo -o ProxyUseFdpass=yes \
  'echo "third connection, no proxy process: $(date -u +%H:%M:%S)"'
echo "($(( ($(date +%s%N) - start) / 1000000 )) ms)"

say "what cobble-ssh keeps in the state directory"
find "$app" -maxdepth 3 \( -name '*.json' -o -name '*.sock' -o -name '*.log' -o -name '*.key' \) \
  | sed "s|$app/||" | sort

cat <<EOF

== to use it from your own ssh_config:

    Host *.there.cobbleward.internal
        ProxyCommand cobble-ssh --fdpass %h %p
        ProxyUseFdpass yes
        KnownHostsCommand cobble-ssh known-hosts %H
        StrictHostKeyChecking yes

   or on the command line:
     ssh -o ProxyCommand='cobble-ssh %h %p' -o KnownHostsCommand='cobble-ssh known-hosts %H' <there>
EOF

if [ "${KEEP:-}" = 1 ]; then
  cat <<EOF

The stack is still running (registry, relay, there, sshd; pids ${pids[*]}). By hand:

    COBBLE_STATE_DIR=$app COBBLE_RELAY_CA_FILE=$reg/ca.pem ssh -i $sshdir/user_key \\
        -o StrictHostKeyChecking=yes -o UserKnownHostsFile=/dev/null \\
        -o KnownHostsCommand='$bin known-hosts %H' -o ProxyCommand='$bin %h %p' demo

Stop it with: kill ${pids[*]}; rm -rf $work
EOF
fi
