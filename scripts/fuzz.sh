#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#
#   bash scripts/fuzz.sh                 # 60 seconds per target, build in ./build-fuzz
#   bash scripts/fuzz.sh 300             # 300 seconds per target
#   bash scripts/fuzz.sh 60 /tmp/fz      # another build directory
#
# Each target starts from the seeds in fuzz/corpus/<target>/ and keeps what it learns in
# <build>/fuzz-corpus/<target>/ across runs. An input that crashes a target, or breaks one of
# its checks, is written to <build>/fuzz-artifacts/<target>/ and named in the summary; replay
# it with `<build>/fuzz/<target> <file>`. Exits 1 when any target found something.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: bash scripts/fuzz.sh [seconds] [build dir]" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCOBBLE_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

found=()
for bin in "$build"/fuzz/*_fuzzer; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=$build/fuzz-corpus/$name
  artifacts=$build/fuzz-artifacts/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "== $name: ${seconds}s"
  if "$bin" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
  else
    found+=("$name")
    grep -E 'ERROR: |FUZZ_CHECK|SUMMARY|Test unit written' "$log" || tail -n 20 "$log"
  fi
done

if [ ${#found[@]} -gt 0 ]; then
  echo "findings in: ${found[*]} (logs in $build/fuzz-logs)"
  exit 1
fi
echo "no findings"
