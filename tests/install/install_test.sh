#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR
# Installs BUILD_DIR into a temporary prefix, checks what landed there, then
# starts the installed program with a configuration pointing into the prefix
# and fetches the index page and the stylesheet from it.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; [ -f "$tmp/err" ] && sed 's/^/  stderr: /' "$tmp/err" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/reelcrate" ] || fail "bin/reelcrate missing"
for f in header.html footer.html iptv.css iptv.js downloads.js series_show.js settings.js search.js; do
  [ -s "$prefix/share/reelcrate/$f" ] || fail "share/reelcrate/$f missing"
done
unit=$prefix/lib/systemd/system/reelcrate.service
[ -f "$unit" ] || fail "unit missing"
grep -qx "ExecStart=$prefix/bin/reelcrate --config /etc/reelcrate/config.json" "$unit" ||
  fail "unit does not start the installed program"
[ -f "$prefix/lib/sysusers.d/reelcrate.conf" ] || fail "sysusers.d/reelcrate.conf missing"

# The example lists every key, in the order the program writes them.
example=$prefix/share/doc/reelcrate/config.example.json
[ -f "$example" ] || fail "example configuration missing"
keys=$(sed -n 's/^  "\([a-z_]*\)": .*/\1/p' "$example" | tr '\n' ' ')
want="port bind_iface iptv_api iptv_user iptv_pass stream_base dl_dir_tv dl_dir_mov discord_webhook jellyfin_url jellyfin_token template_dir data_dir max_recv_speed min_free_mb allowed_origins allowed_hosts allow_public_clients auth_password_hash api_key catalogue_ttl_s max_api_bytes cover_cache_mb "
[ "$keys" = "$want" ] || fail "example keys: $keys"
# The README shows the installed example as it is.
readme=$(dirname "$0")/../../README.md
sed -n '/^The installed example/,/^```$/p' "$readme" | sed '1,/^```json$/d;$d' | cmp -s - "$example" ||
  fail "the README's example configuration differs from $example"

# Starts the installed program on port $1 and waits for its ready line.
# Returns 1 when the program ended because that port was taken.
start_on() {
  port=$1
  cat >"$tmp/config.json" <<CONF
{
  "port": $port,
  "bind_iface": "",
  "iptv_api": "http://127.0.0.1:9/player_api.php",
  "stream_base": "http://127.0.0.1:9",
  "dl_dir_tv": "$tmp/TV",
  "dl_dir_mov": "$tmp/Movies",
  "template_dir": "$prefix/share/reelcrate",
  "data_dir": "$tmp/data",
  "max_recv_speed": 0
}
CONF
  "$prefix/bin/reelcrate" --config "$tmp/config.json" 2>"$tmp/err" >/dev/null &
  pid=$!
  local ready="reelcrate :$port (template_dir=$prefix/share/reelcrate data_dir=$tmp/data)"
  for _ in $(seq 1 100); do
    grep -qxF "$ready" "$tmp/err" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || true
      pid=
      [ "$(tail -n 1 "$tmp/err")" = "reelcrate: cannot listen on port $port: Address already in use" ] && return 1
      fail "program exited before its ready line"
    fi
    sleep 0.1
  done
  fail "no ready line"
}

# No check beforehand can tell that a port is free when the program binds it
# (an outgoing connection may take it in between, and a probe on 127.0.0.1
# misses one held on another address), so a start whose bind fails is tried
# again on another port. The ports lie below Linux's ephemeral range, where
# outgoing connections take theirs.
started=
for _ in $(seq 1 20); do
  if start_on $((20000 + RANDOM % 12000)); then started=1; break; fi
done
[ -n "$started" ] || fail "every port tried was taken"

code=$(curl -s -o "$tmp/index" -w '%{http_code}' "http://127.0.0.1:$port/")
[ "$code" = 200 ] || fail "GET / answered $code"
line=$(grep -m1 . "$prefix/share/reelcrate/footer.html")
grep -qF -- "$line" "$tmp/index" || fail "index page does not carry the installed footer"
code=$(curl -s -o "$tmp/css" -w '%{http_code}' "http://127.0.0.1:$port/iptv.css")
[ "$code" = 200 ] || fail "GET /iptv.css answered $code"
cmp -s "$tmp/css" "$prefix/share/reelcrate/iptv.css" || fail "stylesheet differs from the installed file"
echo "install_test: ok"
