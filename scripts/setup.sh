#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, benchmarks and the demo), then
# configures and builds. Safe to run again: installed packages are left alone and the build is
# incremental.
#
#   bash scripts/setup.sh [--target T] [build-dir] [extra cmake arguments...]
#
# --target builds only T (for instance cobble_libraries or cobble_unit_tests) instead of all.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=()
if [ "${1:-}" = --target ]; then
  target=(--target "$2")
  shift 2
fi
build=${1:-$root/build}
shift || true

packages=(
  # toolchain
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git ccache
  # the Debian package (scripts/package.sh): dpkg-shlibdeps, and file, which CPack uses with it
  dpkg-dev file
  # libraries
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libre2-dev libvalijson-dev liblwip-dev libfmt-dev libsodium-dev
  libcpp-httplib-dev
  # tests and benchmarks (vde2: the tunnel benchmark's delaying link)
  libgtest-dev libgmock-dev googletest libbenchmark-dev vde2
  # real peers and tools for end-to-end tests, benchmarks and the demo
  openssh-client openssh-server wireguard-go wireguard-tools iproute2 nftables nginx-light
  curl socat netcat-openbsd procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo=sudo
  fi
  echo "setup: installing ${missing[*]}"
  # Packages with daemons (sshd, nginx) must not start them here: tests start their own on
  # loopback. policy-rc.d is the Debian switch for that; it is only put in place for this run.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  trap '[ $made_policy = 1 ] && $sudo rm -f /usr/sbin/policy-rc.d' EXIT
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build" "${target[@]}"
