#!/usr/bin/env bash
# Dashboard load: wrk against GET /api/state, then 50 Socket.IO clients measuring the push
# interval, on a headless beatforge with its own HOME inside a private network namespace.
# usage: bench/web_load.sh [build/default/bin/beatforge]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/default/bin/beatforge}"
command -v wrk >/dev/null || { echo "wrk missing: install the package wrk" >&2; exit 1; }
[ -d "$root/tests/socketio/node_modules/socket.io-client" ] || { echo "run scripts/setup (npm packages)" >&2; exit 1; }

if [ -z "${BF_IN_NETNS:-}" ]; then
  exec env BF_IN_NETNS=1 bash "$root/tests/socketio/run_in_netns.sh" bash "$0" "$bin"
fi

home="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME="$home" XDG_RUNTIME_DIR="$home" "$bin" --no-window --no-terminal --no-dmx --no-govee --no-midi --no-director \
  >"$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [ -s "$home/.beatforge/server.port" ] && break
  sleep 0.05
done
port="$(cat "$home/.beatforge/server.port")"
echo "beatforge pid $pid on port $port"

echo "=== wrk: GET /api/state (2 threads, 32 connections, 10 s)"
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port/api/state"

echo "=== 50 socket.io clients, WebSocket, 10 s"
node "$root/bench/socketio_clients.mjs" "$port" 50 10 websocket
echo "=== 50 socket.io clients, polling, 10 s"
node "$root/bench/socketio_clients.mjs" "$port" 50 10 polling
echo "=== process"
ps -o pid,rss,pcpu,nlwp,cmd -p "$pid"
