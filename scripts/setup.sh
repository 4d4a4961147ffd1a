#!/usr/bin/env bash
# Installs what building reelcrate needs, on Debian 12, when it is missing.
# Usage: scripts/setup.sh [--browser] [--fuzz]
#   --browser adds chromium and node for the browser tests; --fuzz adds clang
#   and its libFuzzer and sanitizer runtimes for fuzz/run.sh.
set -euo pipefail

need=(g++ cmake make pkg-config git ca-certificates libcurl4-openssl-dev libcrypt-dev nettle-dev libgtest-dev libgmock-dev
      libcpp-httplib-dev nlohmann-json3-dev curl)
browser=0
for arg in "$@"; do
  case "$arg" in
    --browser) browser=1; need+=(chromium nodejs npm) ;;
    --fuzz) need+=(clang libclang-rt-14-dev) ;;
  esac
done

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere than Debian's packages; accept them on PATH.
if [ "$browser" = 1 ]; then
  keep=()
  for p in "${missing[@]}"; do
    case "$p" in
      nodejs) command -v node >/dev/null || keep+=("$p") ;;
      npm) command -v npm >/dev/null || keep+=("$p") ;;
      *) keep+=("$p") ;;
    esac
  done
  missing=("${keep[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
