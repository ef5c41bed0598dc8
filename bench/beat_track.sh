#!/usr/bin/env bash
# How well the beat tracker finds the beats of a track: tempo found, time to lock, F-measure at
# ±70 and ±35 ms after the lock, median and p95 of the signed error of the tracked beats, and
# the time it was locked on a wrong tempo. Three runs (the figures are the median's).
#   bench/beat_track.sh TRACK.wav [BEATS.txt]   BEATS: one beat time per line; without it aubio's
#                                                beat tracker makes the reference (offset-corrected)
#   bench/beat_track.sh --loops                  every generated loop against its exact grid
#   bench/beat_track.sh --real                   the real tracks of the tests (Debian's nexuiz-music,
#                                                fetched by tests/rigs/real_music.sh) against aubio
# BUILD (default build/default) names the build folder.
set -euo pipefail
BUILD="${BUILD:-build/default}"
ANALYZE="$BUILD/bin/beatforge-analyze"
EVAL="$BUILD/bench/beat_track_eval"
[ -x "$EVAL" ] || EVAL="$BUILD/bin/beat_track_eval"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

run() {  # track reference [--offset-correct]
  local track="$1" ref="$2" correct="${3:-}" line="" i start end times=()
  for i in 1 2 3; do
    start=$(date +%s.%N)
    "$ANALYZE" "$track" --json > "$DIR/frames.jsonl"
    "$ANALYZE" "$track" --beats > "$DIR/beats.txt"
    end=$(date +%s.%N)
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')")
    line=$("$EVAL" "$DIR/frames.jsonl" "$DIR/beats.txt" "$ref" $correct)
  done
  echo "$line  (runs: ${times[*]} s)"
}

if [ "${1:-}" = "--loops" ]; then
  for style in house house_breakdown tempo_change techno hiphop breakbeat drum_and_bass half_time; do
    "$EVAL" --loop "$style" "$DIR/$style.wav" "$DIR/$style.txt"
    printf '%-16s ' "$style"
    run "$DIR/$style.wav" "$DIR/$style.txt"
  done
  exit 0
fi

if [ "${1:-}" = "--real" ]; then
  music="$BUILD/music"
  bash "$(dirname "$0")/../tests/rigs/real_music.sh" "$music" >&2
  for ref in "$music"/*.aubio.txt; do
    name=$(basename "$ref" .aubio.txt)
    printf '%-20s ' "$name"
    run "$music/$name.ogg" "$ref" --offset-correct
  done
  exit 0
fi

track="${1:?usage: bench/beat_track.sh TRACK.wav [BEATS.txt] | --loops | --real}"
if [ -n "${2:-}" ]; then
  run "$track" "$2"
else
  if ! command -v aubiotrack >/dev/null; then
    echo "[beat_track] installing aubio-tools for the reference beats" >&2
    apt-get install -y -qq --no-install-recommends aubio-tools >/dev/null
  fi
  aubiotrack -i "$track" > "$DIR/aubio.txt"
  run "$track" "$DIR/aubio.txt" --offset-correct
fi
