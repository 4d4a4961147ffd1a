#!/usr/bin/env bash
# Builds the benchmarks in Release without sanitizers (build-bench) and runs
# them, each against its baseline in the same run:
#   bench/run.sh                 all four, then a summary of their RESULT lines
#   bench/run.sh library [ARGS]  a page's lookup of the library against a walk of it (library_bench)
#   bench/run.sh http [ARGS]     status list and index page against nginx (http_bench)
#   bench/run.sh search [ARGS]   search cached and uncached against a C++ parse, memory (search_bench)
#   bench/run.sh engine [ARGS]   download against the curl tool, the speed cap (engine_bench)
# ARGS go to the program (each prints its usage for a wrong one). Every
# benchmark talks to 127.0.0.1 only and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  echo "installing: nginx-light"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DREELCRATE_SANITIZE= -DREELCRATE_TESTS=ON -DREELCRATE_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target reelcrate engine_bench http_bench search_bench library_bench >/dev/null

bench=build-bench/bench
case "${1:-all}" in
  library) shift; exec "$bench/library_bench" "$@" ;;
  http) shift; exec "$bench/http_bench" "$@" ;;
  search) shift; exec "$bench/search_bench" "$@" ;;
  engine) shift; exec "$bench/engine_bench" "$@" ;;
  all) ;;
  *) echo "usage: bench/run.sh [library|http|search|engine] [ARGS]" >&2; exit 2 ;;
esac

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for b in library_bench http_bench search_bench engine_bench; do
  echo "== $b"
  "$bench/$b" | tee -a "$log"
done
echo
echo "== summary"
grep '^RESULT ' "$log" | sed 's/^RESULT /  /'
