#!/usr/bin/env bash
# Builds and runs every test: the C++ suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent suite under ThreadSanitizer, and
# the browser tests (Playwright driving Debian's chromium). Fails when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/setup.sh --browser

echo "== build (address,undefined)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DREELCRATE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests (address,undefined)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== build (thread)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DREELCRATE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target reelcrate concurrent_tests
echo "== tests (thread)"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrent

if [ -f tests/browser/package.json ]; then
  echo "== browser tests"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target reelcrate demo_provider
  (cd tests/browser && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; })
  REELCRATE_BUILD="$root/build" node --test --test-concurrency=1 tests/browser/
fi
