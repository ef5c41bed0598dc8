#!/usr/bin/env bash
# Input switch gap: a private PulseAudio with a track playing into a null sink and a private
# JACK server with a metronome; the dashboard's backend switch alternates between the monitor
# and the metronome. Needs pulseaudio, pulseaudio-utils, sox, jackd2.
#   bench/audio_switch.sh [build dir] [switches]
set -euo pipefail
BUILD="${1:-build/default}"
SWITCHES="${2:-10}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bin/bench_audio_switch"
[ -x "$BIN" ] || { echo "build first: $BIN" >&2; exit 1; }
for p in pulseaudio pactl paplay sox jackd jack_metro; do command -v $p >/dev/null || { echo "missing $p (scripts/setup)" >&2; exit 1; }; done

WORK=$(mktemp -d)
cleanup() {
  for p in ${METRO:-} ${PLAYER:-} ${PULSE:-}; do kill "$p" 2>/dev/null || true; done
  bash "$ROOT/tests/rigs/jack_server.sh" stop "$WORK/jack" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$ROOT/bench/private_pulse.sh"
sox -n -r 44100 -c 1 -b 16 "$WORK/track.wav" synth 120 sine 60 pinknoise vol 0.5
paplay --device=bf_null "$WORK/track.wav" &
PLAYER=$!
export JACK_DEFAULT_SERVER JACK_NO_START_SERVER=1
JACK_DEFAULT_SERVER=$(bash "$ROOT/tests/rigs/jack_server.sh" start "$WORK/jack")
jack_metro -n metro -b 240 -f 100 -A 0.8 >/dev/null 2>&1 &
METRO=$!
for _ in $(seq 400); do jack_lsp 2>/dev/null | grep -q '^metro:' && break; sleep 0.05; done
jack_lsp 2>/dev/null | grep -q '^metro:' || { echo "the metronome never joined JACK" >&2; exit 1; }
"$BIN" "$WORK" "$SWITCHES"
