#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#
#   bash scripts/test.sh                 # the normal build in ./build
#   bash scripts/test.sh --sanitizer asan   # AddressSanitizer + UBSan build in ./build-asan
#   bash scripts/test.sh --sanitizer tsan   # ThreadSanitizer build in ./build-tsan
#   bash scripts/test.sh --clang            # clang build with -Wthread-safety as errors
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
cmake_args=()
case "${1:-}" in
  --sanitizer)
    case "${2:-}" in
      asan) build=$root/build-asan; cmake_args=(-DCOBBLE_ASAN=ON) ;;
      tsan) build=$root/build-tsan; cmake_args=(-DCOBBLE_TSAN=ON)
        export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}" ;;
      *) echo "test: --sanitizer takes asan or tsan" >&2; exit 2 ;;
    esac ;;
  --clang) build=$root/build-clang
    cmake_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCOBBLE_THREAD_SAFETY=ON) ;;
  "") ;;
  *) echo "usage: bash scripts/test.sh [--sanitizer asan|tsan | --clang]" >&2; exit 2 ;;
esac

bash "$root/scripts/setup.sh" "$build" "${cmake_args[@]}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
