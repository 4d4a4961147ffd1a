#!/usr/bin/env bash
# Builds the benchmarks in Release without sanitizers and runs them: first
# what a page's lookup of the library costs against a walk of the library
# (library_bench), then a 1 GiB file through the download worker and through
# the curl tool, three runs each, then a 100 MiB file under a 10 MiB/s cap.
# Arguments go to engine_bench
# (--size BYTES --runs N --cap BYTES_PER_S --cap-size BYTES --dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DREELCRATE_SANITIZE= -DREELCRATE_TESTS=ON -DREELCRATE_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target engine_bench library_bench >/dev/null
build-bench/bench/library_bench
exec build-bench/bench/engine_bench "$@"
