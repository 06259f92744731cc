#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, benchmarks and the demo), then
# configures and builds. Safe to run again: installed packages are left alone and the build is
# incremental.
#
#   bash scripts/setup.sh [--target T] [build-dir] [extra cmake arguments...]
#
# --target builds only T (for instance cobble_libraries or cobble_unit_tests) instead of all.
#
# The tunnel's TCP/IP stack (lwIP) is built by the project from Debian's source package of the
# next release, fetched once through apt into the user's cache directory (see fetch_lwip below).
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
  # the Debian package (scripts/package.sh): dpkg-shlibdeps, and file, which CPack uses with it;
  # unpacking and patching the lwIP source package
  dpkg-dev file patch xz-utils
  # libraries
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libre2-dev libvalijson-dev libfmt-dev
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

# lwIP from Debian's next release (2.2.1 there; this release has 2.1.3): source only, verified by
# apt against the release's signed index. The deb-src entry is derived at run time from this
# machine's own Debian entry (same mirror and keyring), so no host is written down here. Unpacked
# once into the cache; the build points at it (COBBLE_LWIP_SOURCE_DIR) and applies the project's
# own patches to a copy in the build directory, so this tree stays pristine.
lwip_suite=trixie
lwip_cache=${XDG_CACHE_HOME:-$HOME/.cache}/cobble-ssh
lwip_src=$lwip_cache/lwip-$lwip_suite
fetch_lwip() {
  [ -f "$lwip_src/src/core/tcp.c" ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to add the lwIP source entry" >&2; exit 1; }
    sudo=sudo
  fi
  local list=/etc/apt/sources.list.d/cobble-lwip-src.sources
  if [ ! -e "$list" ]; then
    local codename entry
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # The deb822 stanza whose Suites hold this release's own suite (not -updates or -security).
    entry=$(awk -v want="$codename" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " want " ") && uris != "" && !done) {
                           print uris "\t" signed; done = 1 }
                         types = suites = uris = signed = "" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = $1; sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "Types") types = val; else if (key == "Suites") suites = val
        else if (key == "URIs") uris = val; else if (key == "Signed-By") signed = val }
      END { flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    if [ -z "$entry" ]; then
      echo "setup: no Debian entry for $codename in /etc/apt/sources.list.d/*.sources to derive the lwIP source entry from" >&2
      exit 1
    fi
    {
      echo "# Source packages of the next Debian release, for the lwIP build of cobble-ssh."
      echo "Types: deb-src"
      echo "URIs: ${entry%%$'\t'*}"
      echo "Suites: $lwip_suite"
      echo "Components: main"
      if [ -n "${entry#*$'\t'}" ]; then echo "Signed-By: ${entry#*$'\t'}"; fi
    } | $sudo tee "$list" >/dev/null
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  mkdir -p "$lwip_cache"
  local tmp
  tmp=$(mktemp -d "$lwip_cache/fetch.XXXXXX")
  # apt checks every file against the signed index; dpkg-source only unpacks. Debian's own
  # patches are left out: they serve its shared library and port (the contrib port, its build
  # files, waits that signals interrupt, a socket table that grows by reallocation, which is
  # unsafe while other threads hold socket pointers), its documentation, and SNMP, none of which
  # this build compiles or wants; the one core fix among them (the text form of an IPv6
  # address) is among the project's own patches (platform-components/lwip/patches).
  (cd "$tmp" && apt-get source -qq --download-only "lwip/$lwip_suite" &&
     dpkg-source -x --skip-patches ./lwip_*.dsc src >/dev/null)
  # A setup run of another clone may have unpacked it meanwhile: the first one in stays.
  [ -f "$lwip_src/src/core/tcp.c" ] || { rm -rf "$lwip_src"; mv -T "$tmp/src" "$lwip_src"; }
  rm -rf "$tmp"
  echo "setup: lwIP source in $lwip_src"
}
fetch_lwip

cmake -S "$root" -B "$build" -G Ninja -DCOBBLE_LWIP_SOURCE_DIR="$lwip_src" "$@"
cmake --build "$build" "${target[@]}"
