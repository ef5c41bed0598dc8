#!/usr/bin/env bash
# Whole-process speed of beatforge-analyze on a 10-minute track: prints the wall time and
# the ratio to real time. Usage: bench/analyze_file.sh [build dir]
set -euo pipefail
BIN="${1:-build/default}/bin/beatforge-analyze"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
sox -n -r 44100 -c 2 -b 16 "$DIR/track.wav" synth 600 sine 60 sine 990.5 pinknoise tremolo 2 90 vol 0.5
start=$(date +%s.%N)
"$BIN" "$DIR/track.wav" --json > "$DIR/out.jsonl"
end=$(date +%s.%N)
frames=$(($(wc -l < "$DIR/out.jsonl") - 1))
awk -v s="$start" -v e="$end" -v f="$frames" 'BEGIN {
  t = e - s; printf "frames %d  wall %.3f s  %.0fx real time  %.1f us/frame\n", f, t, 600 / t, t * 1e6 / f }'
