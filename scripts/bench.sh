#!/usr/bin/env bash
# Builds the benchmarks (an optimised build in ./build-bench-release) and runs them. Each prints
# its figures beside an anchor measured in the same run. The tunnel benchmark needs root (it
# makes network namespaces); without it, it says so and exits.
#
#   bash scripts/bench.sh [tunnel_bench arguments...]   # e.g. --cells 20ms --bytes 64M
#   bash scripts/bench.sh --quick                       # one cell, and no proxy run
#   bash scripts/bench.sh fdpass   # only the memory of ssh sessions with and without --fdpass
#   bash scripts/bench.sh memory   # only the broker's memory with busy streams on every tunnel
#
# PROXY=0 skips the proxy run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench-release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "${1:-}" = fdpass ]; then
  exec bash "$root/bench/fdpass_bench.sh" "$build"  # SESSIONS in the environment
fi
if [ "${1:-}" = memory ]; then
  exec bash "$root/bench/tunnel_memory.sh" "$build"  # THERES, MIB in the environment
fi
cmake --build "$build" --target tunnel_bench -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
"$build/bench/tunnel_bench" "$@"
case " $* " in *" --quick "*) PROXY=0 ;; esac
if [ "${PROXY:-1}" != 0 ]; then
  bash "$root/bench/proxy_bench.sh" "$build"  # the proxy run: RUNS, MIB, THERES in the environment
fi
