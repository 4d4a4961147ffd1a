#!/usr/bin/env bash
# Builds and runs every test: the C++ suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent suite under ThreadSanitizer, the
# install into a temporary prefix, a short run of every fuzz target, and the
# browser tests (Playwright driving Debian's chromium). Every stage runs even
# when an earlier one failed, a summary of all of them closes the output, and
# the exit status is non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/setup.sh --browser --fuzz

# Each stage is one chain of commands joined by &&: the first to fail ends
# its stage (a failed build included) and the next stage still runs. (errexit
# cannot do this: bash ignores it inside a function called as a condition.)
asan_suites() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DREELCRATE_SANITIZE=address,undefined >/dev/null &&
    cmake --build build-asan -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE install
}

# The sanitized program, installed; only the program has to build for it.
install_test() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DREELCRATE_SANITIZE=address,undefined >/dev/null &&
    cmake --build build-asan -j "$jobs" --target reelcrate &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -L install
}

tsan_suite() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DREELCRATE_SANITIZE=thread >/dev/null &&
    cmake --build build-tsan -j "$jobs" --target reelcrate concurrent_tests &&
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrent
}

# A smoke run, not a search: each target for a few seconds from its seeds,
# all side by side. fuzz/run.sh SECONDS runs them for as long as you like.
fuzz_smoke() {
  fuzz/run.sh 10
}

browser_tests() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build -j "$jobs" --target reelcrate demo_provider &&
    # Exactly what the lock file pins (playwright-core, axe-core).
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) &&
    REELCRATE_BUILD="$root/build" node --test --test-concurrency=1 tests/browser/
}

summary=()
failed=0
# stage NAME FUNCTION: runs it and notes how it went.
stage() {
  echo "== $1"
  if "$2"; then
    summary+=("$(printf '%-36s passed' "$1")")
  else
    summary+=("$(printf '%-36s FAILED' "$1")")
    failed=1
  fi
}

stage "C++ suites (address,undefined)" asan_suites
stage "install test (address,undefined)" install_test
stage "concurrent suite (thread)" tsan_suite
stage "fuzz smoke (libFuzzer, 10 s each)" fuzz_smoke
if [ -f tests/browser/package.json ]; then
  stage "browser tests" browser_tests
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
