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

# shellcheck source=scripts/devstack_lib.sh
source "$root/scripts/devstack_lib.sh"
devstack_init demo "$build"
devstack_require "$bin" "$registry" "$there" "$relay"
# The broker the first run started idles out by itself; the teardown stops it, keeping nothing
# behind.
if [ "${KEEP:-}" != 1 ]; then trap devstack_teardown EXIT; fi
devstack_workdir
sshdir=$work/ssh

say() { printf '\n== %s\n' "$*"; }

say "registry: cobble-devstack-registry serve (plain HTTP on loopback, development mode)," \
  "and this device enrolled into the desktop-app state directory $app"
devstack_registry demo-device
echo "listening at $base_url"
cat "$work/enroll.log"

say "sshd on loopback, with its own host key and one authorised key"
devstack_sshd "$sshdir"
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
devstack_there there --name demo --key "privkey:$there_key" \
  --relay "127.0.0.1:$relay_port" --relay-ca "$reg/ca.pem" --ssh-host-key "$sshdir/host_key.pub" \
  --forward "22=127.0.0.1:$ssh_port" --services ssh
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
