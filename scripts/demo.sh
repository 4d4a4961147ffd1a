#!/usr/bin/env bash
# The whole product in one step: installs what is missing, builds, starts a
# demo provider with a sample catalogue and reelcrate configured for it, and
# prints the address to open. Everything it writes (settings, state, the TV
# and movie libraries) lands in demo-data/ in the checkout. Ctrl-C stops both.
#
# Usage: scripts/demo.sh          PORT=9000 scripts/demo.sh
# Pacing of the demo streams: DEMO_RATE (bytes/s, default 1500000), DEMO_SIZE (bytes).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

demo="$root/demo-data"
mkdir -p "$demo/data" "$demo/library/TV" "$demo/library/Movies"

scripts/setup.sh
echo "demo: building into build/ (the first build takes a few minutes; log in demo-data/build.log)"
# The demo provider is built with the tests' tools, hence REELCRATE_TESTS.
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREELCRATE_TESTS=ON &&
       cmake --build build -j"$(nproc)" --target reelcrate demo_provider; } >"$demo/build.log" 2>&1; then
  tail -n 40 "$demo/build.log" >&2
  echo "demo: the build failed; the whole log is in $demo/build.log" >&2
  exit 1
fi

provider_pid=""
app_pid=""
stop() {
  trap - INT TERM EXIT
  for pid in $app_pid $provider_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "demo: stopped; the downloads stay in $demo/library"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A port that looks free beforehand may be taken by the time a program binds
# it, so ports are tried by starting on them: "$1 PORT" for PORT from $2
# upward, skipping $3, until a start does not end for a taken port (answer
# 1). With $4 set, only $2 is tried.
on_free_port() {
  local launch=$1 try=$2 skip=$3 only=$4 rc
  for _ in $(seq 50); do
    if [ "$try" != "$skip" ]; then
      rc=0
      "$launch" "$try" || rc=$?
      [ "$rc" -ne 1 ] && return "$rc"
      [ -z "$only" ] || { echo "demo: port $try is already in use" >&2; exit 1; }
    fi
    try=$((try + 1))
  done
  echo "demo: no free port from $2 on" >&2
  exit 1
}

# wait_ready NAME PID FILE READY TAKEN: waits until FILE has a line starting
# with READY. Answers 1 when the process ended on the line TAKEN (its port was
# taken); any other end stops the demo.
wait_ready() {
  for _ in $(seq 100); do
    grep -qF -- "$4" "$3" && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      wait "$2" || true
      [ "$(tail -n 1 "$3")" = "$5" ] && return 1
      cat "$3" >&2
      break
    fi
    sleep 0.1
  done
  echo "demo: $1 did not start" >&2
  exit 1
}

provider_args=()
[ -n "${DEMO_RATE:-}" ] && provider_args+=(--rate "$DEMO_RATE")
[ -n "${DEMO_SIZE:-}" ] && provider_args+=(--size "$DEMO_SIZE")
# The provider prints its address as its first line; its only complaints are
# about the command line and the port.
start_provider() {
  # Emptied first: the redirection below may come after the first read,
  # which must not find the address of an earlier run.
  : >"$demo/provider.out"
  build/tools/demo_provider --port "$1" "${provider_args[@]}" >"$demo/provider.out" 2>&1 &
  provider_pid=$!
  wait_ready "the demo provider" "$provider_pid" "$demo/provider.out" "http://" \
    "demo_provider: cannot listen on 127.0.0.1:$1" || { provider_pid=""; return 1; }
  provider_url="$(head -n 1 "$demo/provider.out")"
}

# Settings are read as JSON strings: quotes and backslashes in paths escaped.
q() { local s="${1//\\/\\\\}"; printf '"%s"' "${s//\"/\\\"}"; }
# reelcrate's log goes to demo-data/reelcrate.log, where its ready line and
# a failed bind can be read; the terminal shows it once it is up.
start_app() {
  cat >"$demo/config.json" <<EOF
{
  "port": $1,
  "bind_iface": "",
  "iptv_api": $(q "$provider_url/player_api.php"),
  "iptv_user": "demo",
  "iptv_pass": "demo",
  "stream_base": $(q "$provider_url"),
  "dl_dir_tv": $(q "$demo/library/TV"),
  "dl_dir_mov": $(q "$demo/library/Movies"),
  "discord_webhook": "",
  "jellyfin_url": "",
  "jellyfin_token": "",
  "template_dir": $(q "$root/assets"),
  "data_dir": $(q "$demo/data"),
  "max_recv_speed": 0
}
EOF
  : >"$demo/reelcrate.log"
  build/reelcrate --config "$demo/config.json" 2>"$demo/reelcrate.log" &
  app_pid=$!
  wait_ready "reelcrate" "$app_pid" "$demo/reelcrate.log" "reelcrate :$1 (" \
    "reelcrate: cannot listen on port $1: Address already in use" || { app_pid=""; return 1; }
  port=$1
}

# The provider first, kept off a port asked for with PORT; reelcrate then
# moves past whatever the provider took, unless PORT names its port.
on_free_port start_provider 8790 "${PORT:-}" ""
on_free_port start_app "${PORT:-8787}" "" "${PORT:-}"
tail -n +1 -f --pid="$app_pid" "$demo/reelcrate.log" >&2 &

cat <<EOF

  ============================================================
    reelcrate demo is running.

    Open http://localhost:$port/

    Demo provider: $provider_url
    Library:       $demo/library
    Press Ctrl-C to stop.
  ============================================================

EOF

# Serves until Ctrl-C, or until either process ends by itself.
wait -n "$app_pid" "$provider_pid" || true
kill -0 "$app_pid" 2>/dev/null || echo "demo: reelcrate ended by itself" >&2
kill -0 "$provider_pid" 2>/dev/null || echo "demo: the demo provider ended by itself" >&2
