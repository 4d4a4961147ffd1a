#!/usr/bin/env bash
# Builds the benchmark in Release without sanitizers and runs it: a 1 GiB file
# through the download worker and through the curl tool, three runs each, then
# a 100 MiB file under a 10 MiB/s cap. Arguments go to engine_bench
# (--size BYTES --runs N --cap BYTES_PER_S --cap-size BYTES --dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DREELCRATE_SANITIZE= -DREELCRATE_TESTS=ON -DREELCRATE_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target engine_bench >/dev/null
exec build-bench/bench/engine_bench "$@"
