#!/usr/bin/env bash
# How small the PulseAudio capture buffer can be: parec reads the monitor of a private null
# sink with --latency-msec 10, 20 and 30 while a steady sine plays into it, once on an idle
# machine and once with every core busy; reports missing samples, breaks in the sine and the
# CPU that parec and the sound server used. Needs pulseaudio, pulseaudio-utils, sox.
#   bench/capture_buffer.sh [build dir] [seconds per run]
set -euo pipefail
BUILD="${1:-build/default}"
SECONDS_PER_RUN="${2:-20}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CHECK="$ROOT/$BUILD/bin/capture_check"
[ -x "$CHECK" ] || { echo "build first: $CHECK" >&2; exit 1; }
for p in pulseaudio pactl pacat parec sox; do command -v $p >/dev/null || { echo "missing $p (scripts/setup)" >&2; exit 1; }; done

WORK=$(mktemp -d)
LOAD_PIDS=()
cleanup() {
  for p in "${LOAD_PIDS[@]}" ${TONE:-} ${PULSE:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$ROOT/bench/private_pulse.sh"

# A 441 Hz sine at half scale, endless, with a deep playback buffer so breaks come from capture.
sox -n -r 44100 -c 1 -b 16 -e signed -t raw - synth 3600 sine 441 vol 0.5 2>/dev/null |
  pacat --playback --device=bf_null --format=s16le --rate=44100 --channels=1 --latency-msec=200 --raw &
TONE=$!

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

run() {
  local label=$1 latency=$2
  local pulse_before parec_ticks pulse_after hz
  hz=$(getconf CLK_TCK)
  pulse_before=$(cpu_ticks "$PULSE")
  mkfifo "$WORK/pipe.$latency"
  parec --device=bf_null.monitor --format=s16le --channels=1 --rate=44100 --latency-msec="$latency" \
    >"$WORK/pipe.$latency" 2>/dev/null &
  local parec=$!
  "$CHECK" "$SECONDS_PER_RUN" 44100 441 <"$WORK/pipe.$latency" >"$WORK/result.$latency" &
  local check=$!
  until [ -s "$WORK/result.$latency" ]; do sleep 0.1; done
  parec_ticks=$(cpu_ticks "$parec")
  kill "$parec" 2>/dev/null || true
  wait "$parec" "$check" 2>/dev/null || true
  local result
  result=$(cat "$WORK/result.$latency")
  pulse_after=$(cpu_ticks "$PULSE")
  rm -f "$WORK/pipe.$latency" "$WORK/result.$latency"
  awk -v l="$label" -v m="$latency" -v r="$result" -v pc="$parec_ticks" -v pa="$((pulse_after - pulse_before))" \
    -v hz="$hz" -v s="$SECONDS_PER_RUN" 'BEGIN {
      printf "%-5s --latency-msec=%-3s %s; CPU parec %.2f%%, sound server %.2f%%\n", l, m, r,
             100 * pc / hz / s, 100 * pa / hz / s }'
}

for latency in 10 20 30; do run idle "$latency"; done
for _ in $(seq "$(nproc)"); do (while :; do :; done) & LOAD_PIDS+=($!); done
for latency in 10 20 30; do run busy "$latency"; done
