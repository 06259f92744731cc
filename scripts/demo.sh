#!/usr/bin/env bash
# The main job on a fresh machine: install, build, and run cobble-ssh.
#
# The local stand-ins for the outside services (registry, relay, a demo there) are not built
# yet, so for now this shows the program's usage and how it answers without a signed-in app.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" "$root/build"
bin=$root/build/clients/cmd/cobble-ssh/cobble-ssh

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT

echo "== cobble-ssh --help"
"$bin" --help || true
echo
echo "== cobble-ssh box (state directory without the desktop app's account list)"
COBBLE_STATE_DIR=$state "$bin" box || echo "(exit status $?)"
