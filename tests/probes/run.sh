#!/usr/bin/env bash
# Builds the robustness probes (Release, in build-probes) and runs each one,
# or only those named: tests/probes/run.sh [NAME_probe ...]. Each probe sends
# traffic only to 127.0.0.1, stops by itself and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh
cmake -S . -B build-probes -DCMAKE_BUILD_TYPE=Release -DREELCRATE_PROBES=ON >/dev/null
cmake --build build-probes -j "$(nproc)" >/dev/null
probes=("$@")
if [ "${#probes[@]}" -eq 0 ]; then
  for src in tests/probes/*_probe.cpp; do
    [ -e "$src" ] && probes+=("$(basename "$src" .cpp)")
  done
fi
failed=0
for p in "${probes[@]}"; do
  echo "== $p"
  build-probes/tests/probes/"$p" || { echo "$p: FAILED"; failed=1; }
done
exit "$failed"
