#!/usr/bin/env bash
# Whole-process cost of a show: beatforge plays a kick track from a file to a 100-fixture rig
# (4 universes) for a while; prints CPU as a share of one core and the peak RSS. Runs in a
# private network namespace (loopback only) so nothing leaves the machine. Needs root and sox.
# With WINDOW=1 the show runs in its window on a virtual display (Xvfb, openbox, imagemagick):
# it also prints the time from launch to the dashboard painted in the window, and the memory
# (PSS) of the program with its WebKit processes; the CPU line stays the program's own.
#   [WINDOW=1] bench/process_load.sh [build dir] [seconds]
set -euo pipefail
BUILD="${1:-build/default}"
SECONDS_TO_RUN="${2:-30}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bin/beatforge"
WORK=$(mktemp -d)
NS="bf-load-$$"
cleanup() {
  [ -n "${APP:-}" ] && kill -TERM "$APP" 2>/dev/null || true
  sleep 1
  [ -n "${WM:-}" ] && kill -TERM "$WM" 2>/dev/null || true
  [ -n "${XVFB:-}" ] && kill -TERM "$XVFB" 2>/dev/null || true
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

FACE=(--no-window)
if [ "${WINDOW:-0}" = 1 ]; then
  ip netns exec "$NS" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
  XVFB=$!
  until [ -s "$WORK/display" ]; do sleep 0.1; done
  export DISPLAY=":$(cat "$WORK/display")"
  ip netns exec "$NS" openbox >/dev/null 2>&1 &
  WM=$!
  until wmctrl -m >/dev/null 2>&1; do sleep 0.1; done
  FACE=()
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
fi

launched=$(date +%s.%N)
HOME="$WORK" ip netns exec "$NS" "$BIN" "${FACE[@]}" --no-terminal --no-director --no-govee --no-midi \
  --config "$WORK/show.yaml" --audio-file "$WORK/kick.wav" >"$WORK/app.log" 2>&1 &
APP=$!
if [ "${WINDOW:-0}" = 1 ]; then
  # Painted: the window shows many colours (a blank or loading page has one or two).
  until id=$(xwininfo -root -tree | awk '/"Beatforge": / {print $1; exit}') && [ -n "$id" ] &&
    import -window "$id" "$WORK/shot.png" 2>/dev/null &&
    [ "$(convert "$WORK/shot.png" -format %k info:)" -ge 64 ]; do
    sleep 0.05
  done
  painted=$(date +%s.%N)
  awk -v a="$launched" -v b="$painted" 'BEGIN { printf "launch to dashboard painted in the window: %.2f s\n", b - a }'
fi
sleep 3  # boot
ticks() { awk '{print $14 + $15}' "$1"; }
hz=$(getconf CLK_TCK)
# The engine loop: the main thread when headless, "beatforge-engine" beside the window.
# (thread names are cut to 15 characters; threads it starts inherit the name: the first is the loop).
ENGINE="/proc/$APP/task/$APP/stat"
for task in $(ls -d /proc/$APP/task/* | sort -t/ -k5 -n); do
  if [ "$(cat "$task/comm")" = beatforge-engin ]; then
    ENGINE="$task/stat"
    break
  fi
done
t0=$(ticks "/proc/$APP/stat"); e0=$(ticks "$ENGINE"); s0=$(date +%s.%N)
sleep "$SECONDS_TO_RUN"
t1=$(ticks "/proc/$APP/stat"); e1=$(ticks "$ENGINE"); s1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$APP/status")
if [ "${WINDOW:-0}" = 1 ]; then
  pss=0
  for pid in "$APP" $(pgrep -P "$APP"); do
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
  done
  echo "program and its WebKit processes with the page open: PSS $((pss / 1024)) MB ($(pgrep -P "$APP" -c) helpers)"
fi
awk -v a="$t0" -v b="$t1" -v c="$e0" -v d="$e1" -v s="$s0" -v e="$s1" -v hz="$hz" -v hwm="$hwm" 'BEGIN {
  printf "100 fixtures / 4 universes, kick track: CPU %.2f %% of one core (engine loop thread %.2f %%), peak RSS %.1f MB\n",
         100 * (b - a) / hz / (e - s), 100 * (d - c) / hz / (e - s), hwm / 1024 }'
