#!/usr/bin/env bash
# Audio-to-light latency of the whole program: a click goes into a PulseAudio null sink at a
# known time; beatforge hears it on the sink's monitor and the first ArtDmx whose PAR dimmer
# reacts is timed where it arrives. Runs in a private network namespace (only loopback), so
# nothing leaves the machine. Needs root, pulseaudio, pulseaudio-utils.
#   bench/latency.sh [build dir] [clicks]
set -euo pipefail
BUILD="${1:-build/default}"
CLICKS="${2:-30}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bin"
[ -x "$BIN/beatforge" ] && [ -x "$BIN/latency_probe" ] || { echo "build first: $BIN/beatforge, latency_probe" >&2; exit 1; }
for p in pulseaudio pactl pacat ip; do command -v $p >/dev/null || { echo "missing $p (scripts/setup)" >&2; exit 1; }; done

WORK=$(mktemp -d)
NS="bf-lat-$$"
cleanup() {
  [ -n "${APP:-}" ] && kill -TERM "$APP" 2>/dev/null && wait "$APP" 2>/dev/null || true
  [ -n "${PULSE:-}" ] && kill "$PULSE" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS"
ip -n "$NS" link set lo up

export HOME="$WORK" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$XDG_RUNTIME_DIR"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=bf_null sink_properties=device.description=BF_Null" >"$WORK/pulse.log" 2>&1 &
PULSE=$!
until pactl info >/dev/null 2>&1; do sleep 0.05; done

cat >"$WORK/show.yaml" <<YAML
dmx:
  enabled: true
  nodes: [{ip: 127.0.0.2, universe: 0}]
fixtures:
  - {name: Par, universe: 0, address: 1, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
YAML

ip netns exec "$NS" "$BIN/beatforge" --no-window --no-web --no-terminal --no-director --no-govee --no-midi \
  --config "$WORK/show.yaml" >"$WORK/app.log" 2>&1 &
APP=$!
sleep 2
ip netns exec "$NS" "$BIN/latency_probe" 127.0.0.2 "$CLICKS"
