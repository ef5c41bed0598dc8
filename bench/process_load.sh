#!/usr/bin/env bash
# Whole-process cost of a show: beatforge plays a kick track from a file to a 100-fixture rig
# (4 universes) for a while; prints CPU as a share of one core and the peak RSS. Runs in a
# private network namespace (loopback only) so nothing leaves the machine. Needs root and sox.
#   bench/process_load.sh [build dir] [seconds]
set -euo pipefail
BUILD="${1:-build/default}"
SECONDS_TO_RUN="${2:-30}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bin/beatforge"
WORK=$(mktemp -d)
NS="bf-load-$$"
cleanup() {
  [ -n "${APP:-}" ] && kill -TERM "$APP" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up

sox -n -r 44100 -c 1 -b 16 "$WORK/kick.wav" synth 0.1 sine 60 vol 0.9 pad 0 0.4 repeat 11
{
  echo "dmx:"
  echo "  enabled: true"
  echo "  nodes: [{ip: 127.0.0.2, universe: 0}, {ip: 127.0.0.2, universe: 1}, {ip: 127.0.0.2, universe: 2}, {ip: 127.0.0.2, universe: 3}]"
  echo "fixtures:"
  roles=(bass_mover mid_wash high_accent ambient)
  for i in $(seq 0 99); do
    u=$((i / 25)); a=$(((i % 25) * 8 + 1))
    echo "  - {name: F$i, universe: $u, address: $a, channels: 8, role: ${roles[$((i % 4))]},"
    echo "     channel_map: {\"1\": pan, \"2\": tilt, \"3\": dimmer, \"4\": rgb_r, \"5\": rgb_g, \"6\": rgb_b, \"7\": strobe, \"8\": white}}"
  done
} >"$WORK/show.yaml"

HOME="$WORK" ip netns exec "$NS" "$BIN" --no-window --no-terminal --no-director --no-govee --no-midi \
  --config "$WORK/show.yaml" --audio-file "$WORK/kick.wav" >"$WORK/app.log" 2>&1 &
APP=$!
sleep 3  # boot
ticks() { awk '{print $14 + $15}' "/proc/$APP/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(date +%s.%N)
sleep "$SECONDS_TO_RUN"
t1=$(ticks); s1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$APP/status")
awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v hz="$hz" -v hwm="$hwm" 'BEGIN {
  printf "100 fixtures / 4 universes, kick track: CPU %.2f %% of one core, peak RSS %.1f MB\n",
         100 * (b - a) / hz / (e - s), hwm / 1024 }'
