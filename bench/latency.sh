#!/usr/bin/env bash
# Audio-to-light latency of the whole program: a click sounds in a PulseAudio null sink at a
# known time; beatforge hears it on the sink's monitor and the first ArtDmx whose PAR dimmer
# reacts is timed where it arrives. Runs in a private network namespace (only loopback), so
# nothing leaves the machine. Needs root, pulseaudio, pulseaudio-utils.
#   bench/latency.sh [build dir] [clicks]
# BACKEND=device:pulse measures the PortAudio path (ALSA's pulse device) instead of the monitor;
# SOURCE sets sync.beat_source (default auto).
set -euo pipefail
BUILD="${1:-build/default}"
CLICKS="${2:-30}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bin"
[ -x "$BIN/beatforge" ] && [ -x "$BIN/latency_probe" ] || { echo "build first: $BIN/beatforge, latency_probe" >&2; exit 1; }
. "$ROOT/bench/audio_rig.sh"

cat >"$WORK/show.yaml" <<YAML
audio:
  backend: "${BACKEND:-auto}"
sync:
  beat_source: "${SOURCE:-auto}"
dmx:
  enabled: true
  nodes: [{ip: 127.0.0.2, universe: 0}]
fixtures:
  - {name: Par, universe: 0, address: 1, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
YAML

ip netns exec "$NS" env BEATFORGE_LATENCY_TRACE="$WORK/trace.txt" "$BIN/beatforge" --no-window --no-web --no-terminal --no-director --no-govee --no-midi \
  --config "$WORK/show.yaml" >"$WORK/app.log" 2>&1 &
APP=$!
# Ready once the first captured block is traced.
for _ in $(seq 200); do [ -s "$WORK/trace.txt" ] && break; sleep 0.05; done
[ -s "$WORK/trace.txt" ] || { echo "beatforge captured nothing:" >&2; cat "$WORK/app.log" >&2; exit 1; }
ip netns exec "$NS" "$BIN/latency_probe" 127.0.0.2 "$CLICKS" "$WORK/trace.txt"
