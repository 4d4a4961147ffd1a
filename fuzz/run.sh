#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz) and runs each for SECONDS
# (default 60), or only those named:
#   fuzz/run.sh [SECONDS] [NAME_fuzz ...]
# Each target starts from its seeds in fuzz/corpus/NAME/ and keeps what it
# finds in build-fuzz/corpus/NAME/, so a later run goes on from there. The
# program's own stderr is discarded (-close_fd_mask=2); the fuzzer's figures
# and any sanitizer or property report still show. A failing input is kept
# as build-fuzz/crash-NAME-*; rerun it with: build-fuzz/fuzz/NAME FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
scripts/setup.sh --fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DREELCRATE_FUZZ=ON -DREELCRATE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
# All at once, one process each: the wall time is SECONDS whatever their number.
pids=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  mkdir -p "build-fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  build-fuzz/fuzz/"$t" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crash-$name-" "build-fuzz/corpus/$name" "${seeds[@]}" \
    >"build-fuzz/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
total=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log=build-fuzz/${t%_fuzz}.log
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '%-16s %12s executions in %ss, no finding\n' "$t" "${runs:-?}" "$seconds"
    total=$((total + ${runs:-0}))
  else
    printf '%-16s FAILED, see %s:\n' "$t" "$log"
    grep -E "ERROR|SUMMARY|property failed|Test unit written" "$log" | head -20 || tail -20 "$log"
    failed=1
  fi
done
echo "fuzz: $total executions over ${#targets[@]} targets in ${seconds}s each"
exit "$failed"
