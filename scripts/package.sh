#!/usr/bin/env bash
# Builds the Debian package of cobble-ssh: build/cobble-ssh_<version>_<architecture>.deb, with
# the program and its manual page, dependencies computed from the program's shared libraries.
#
#   bash scripts/package.sh [--out DIR]
#
# The package is built in its own directory (build-package: a release build without tests,
# stripped on install), so it never mixes with a test build; compiles come from ccache when the
# test build made the same objects. Install it with: apt-get install ./build/cobble-ssh_*.deb
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-package
out=$root/build
while (($#)); do
  case "$1" in
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    *) echo "usage: bash scripts/package.sh [--out DIR]" >&2; exit 2 ;;
  esac
done

bash "$root/scripts/setup.sh" --target cobble-ssh "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOBBLE_TESTS=OFF
staging=$build/cpack
rm -rf "$staging"
(cd "$build" && cpack -G DEB -B "$staging" >/dev/null)
mkdir -p "$out"
shopt -s nullglob
debs=("$staging"/cobble-ssh_*.deb)
if ((${#debs[@]} != 1)); then
  echo "package: expected one package in $staging, found ${#debs[@]}" >&2
  exit 1
fi
mv -f "${debs[0]}" "$out/"
rm -rf "$staging"
echo "$out/$(basename "${debs[0]}")"
