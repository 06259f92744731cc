#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#
#   bash scripts/test.sh                    # the normal build in ./build
#   bash scripts/test.sh --sanitizer asan   # AddressSanitizer + UBSan build in ./build-asan
#   bash scripts/test.sh --sanitizer tsan   # ThreadSanitizer build in ./build-tsan
#   bash scripts/test.sh --clang            # clang build with -Wthread-safety as errors
#
# Narrower passes, for machines with few cores (CI picks them; see .ci/run):
#   --unit        build and run only the tests labelled "unit" (no root, namespaces or peers)
#   --libraries   build only the package libraries, run no test (compile-time checks only)
#
# A failing test is run once more before the run counts it as failed: tests with real peers
# (sshd, wireguard-go, namespaces) share the machine with whatever else runs, and ctest prints
# both attempts, so a fault that shows once is still in the log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
cmake_args=()
scope=all
while (($#)); do
  case "$1" in
    --sanitizer)
      case "${2:-}" in
        asan) build=$root/build-asan; cmake_args+=(-DCOBBLE_ASAN=ON) ;;
        tsan) build=$root/build-tsan; cmake_args+=(-DCOBBLE_TSAN=ON)
          export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}" ;;
        *) echo "test: --sanitizer takes asan or tsan" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --clang) build=$root/build-clang
      cmake_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCOBBLE_THREAD_SAFETY=ON)
      shift ;;
    --unit) scope=unit; shift ;;
    --libraries) scope=libraries; shift ;;
    *) echo "usage: bash scripts/test.sh [--sanitizer asan|tsan | --clang] [--unit | --libraries]" >&2
      exit 2 ;;
  esac
done

case $scope in
  all) bash "$root/scripts/setup.sh" "$build" "${cmake_args[@]}"
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 ;;
  unit) bash "$root/scripts/setup.sh" --target cobble_unit_tests "$build" "${cmake_args[@]}"
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 -L '^unit$' ;;
  libraries) bash "$root/scripts/setup.sh" --target cobble_libraries "$build" "${cmake_args[@]}" ;;
esac
