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

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

port="${PORT:-8787}"
if [ -z "${PORT:-}" ]; then
  while listening "$port"; do port=$((port + 1)); done
elif listening "$port"; then
  echo "demo: port $port is already in use" >&2
  exit 1
fi
# Chosen here, not by the provider itself, so that it cannot take the port
# just picked for reelcrate.
provider_port=8790
while [ "$provider_port" = "$port" ] || listening "$provider_port"; do provider_port=$((provider_port + 1)); done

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

provider_args=(--port "$provider_port")
[ -n "${DEMO_RATE:-}" ] && provider_args+=(--rate "$DEMO_RATE")
[ -n "${DEMO_SIZE:-}" ] && provider_args+=(--size "$DEMO_SIZE")
# Emptied first: the provider's own redirection may come after the first
# read below, which must not find the address of an earlier run.
: >"$demo/provider.out"
build/tools/demo_provider "${provider_args[@]}" >"$demo/provider.out" &
provider_pid=$!
provider_url=""
for _ in $(seq 100); do
  provider_url="$(head -n 1 "$demo/provider.out" 2>/dev/null || true)"
  [ -n "$provider_url" ] && break
  kill -0 "$provider_pid" 2>/dev/null || { echo "demo: the demo provider did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$provider_url" ] || { echo "demo: the demo provider did not start" >&2; exit 1; }

# Settings are read as JSON strings: quotes and backslashes in paths escaped.
q() { local s="${1//\\/\\\\}"; printf '"%s"' "${s//\"/\\\"}"; }
cat >"$demo/config.json" <<EOF
{
  "port": $port,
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

build/reelcrate --config "$demo/config.json" &
app_pid=$!
for _ in $(seq 100); do
  listening "$port" && break
  kill -0 "$app_pid" 2>/dev/null || { echo "demo: reelcrate did not start" >&2; exit 1; }
  sleep 0.1
done
listening "$port" || { echo "demo: reelcrate did not start" >&2; exit 1; }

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
