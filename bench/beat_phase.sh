#!/usr/bin/env bash
# Beats through the whole chain: a track played into a PulseAudio null sink, beatforge hearing
# it on the sink's monitor, and the moments the bass PAR's colour steps on the wire (the show's
# beats) timed by a listener standing in for the Art-Net node, against the track's true beats:
# when the pulses first land on the grid (four beats in a row within ±35 ms), then from 10 s into
# the track F-measure at ±70 and ±35 ms, median signed error, median and p95 of |error|. Three
# runs each, each a fresh start of the program. Runs in a private network namespace (only
# loopback), so nothing leaves the machine. Needs root, pulseaudio.
#   bench/beat_phase.sh TRACK [BEATS.txt]   BEATS: one beat time per line; without it aubio's beat
#                                          tracker makes the reference (offset-corrected)
#   bench/beat_phase.sh --loops              every generated loop against its exact grid
#   bench/beat_phase.sh --real               the first 45 s of the tests' real tracks against aubio
# SOURCE=onsets (or auto, audio) sets sync.beat_source; RUNS the runs per track (3); BUILD (default
# build/default) the build folder.
set -euo pipefail
BUILD="${BUILD:-build/default}"
SOURCE="${SOURCE:-auto}"
RUNS="${RUNS:-3}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bin"
for b in beatforge beat_phase_probe beat_track_eval; do
  [ -x "$BIN/$b" ] || { echo "build first: $BIN/$b" >&2; exit 1; }
done
. "$ROOT/bench/audio_rig.sh"

cat >"$WORK/show.yaml" <<YAML
dmx:
  enabled: true
  nodes: [{ip: 127.0.0.2, universe: 0}]
sync:
  beat_source: $SOURCE
fixtures:
  - {name: Par, universe: 0, address: 1, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
YAML

# One run: a fresh show (a tracker that has heard nothing), the track played once.
run_once() {  # track reference [seconds] [--offset-correct]
  rm -f "$WORK/trace.txt"
  ip netns exec "$NS" env BEATFORGE_LATENCY_TRACE="$WORK/trace.txt" "$BIN/beatforge" --no-window --no-web \
    --no-terminal --no-director --no-govee --no-midi --config "$WORK/show.yaml" >"$WORK/app.log" 2>&1 &
  APP=$!
  # Ready once the first captured block is traced.
  for _ in $(seq 200); do [ -s "$WORK/trace.txt" ] && break; sleep 0.05; done
  [ -s "$WORK/trace.txt" ] || { echo "beatforge captured nothing:" >&2; cat "$WORK/app.log" >&2; exit 1; }
  ip netns exec "$NS" "$BIN/beat_phase_probe" 127.0.0.2 "$@" || true
  kill -TERM "$APP" 2>/dev/null && wait "$APP" 2>/dev/null || true
  APP=""
}

runs() {
  for i in $(seq "$RUNS"); do printf '  run %d: ' "$i"; run_once "$@"; done
}

echo "beat source: $SOURCE"
if [ "${1:-}" = "--loops" ]; then
  for style in house house_breakdown tempo_change techno hiphop breakbeat drum_and_bass half_time; do
    "$BIN/beat_track_eval" --loop "$style" "$WORK/$style.wav" "$WORK/$style.txt"
    echo "$style"
    runs "$WORK/$style.wav" "$WORK/$style.txt"
  done
  exit 0
fi

if [ "${1:-}" = "--real" ]; then
  music="$ROOT/$BUILD/music"
  bash "$ROOT/tests/rigs/real_music.sh" "$music" >&2
  for ref in "$music"/*.aubio.txt; do
    name=$(basename "$ref" .aubio.txt)
    echo "$name"
    runs "$music/$name.ogg" "$ref" 45 --offset-correct
  done
  exit 0
fi

track="${1:?usage: bench/beat_phase.sh TRACK [BEATS.txt] | --loops | --real}"
if [ -n "${2:-}" ]; then
  runs "$track" "$2"
else
  if ! command -v aubiotrack >/dev/null; then
    echo "[beat_phase] installing aubio-tools for the reference beats" >&2
    apt-get install -y -qq --no-install-recommends aubio-tools >/dev/null
  fi
  aubiotrack -i "$track" > "$WORK/aubio.txt"
  runs "$track" "$WORK/aubio.txt" --offset-correct
fi
