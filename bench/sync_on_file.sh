#!/usr/bin/env bash
# What the Sync tab shows while a track plays through `--audio-file` (the live capture path, not
# the offline analysis): when the tracker first locks, the tempo it shows locked against the
# reference's, and the longest it stays locked more than 2 % off that tempo. Polls /api/sync ten
# times a second; times are from the dashboard's start (the file starts playing with it).
#   bench/sync_on_file.sh TRACK BEATS.txt [SECONDS]   BEATS: one beat time per line
#   bench/sync_on_file.sh --real [SECONDS]            the real tracks of the tests against aubio's beats
# Root: each run has a network namespace of its own (no DMX, the dashboard on its usual port there).
# BUILD (default build/default) names the build folder.
set -euo pipefail
BUILD="${BUILD:-build/default}"
BIN="$(realpath "$BUILD/bin/beatforge")"
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }

# The reference's tempo: the median spacing of its beats over eight beats.
ref_bpm() {
  awk '{ b[NR] = $1 } END { for (i = 9; i <= NR; i++) print (b[i] - b[i - 8]) / 8 }' "$1" | sort -g |
    awk '{ s[NR] = $1 } END { if (NR) printf "%.2f", 60 / s[int((NR + 1) / 2)]; else print 0 }'
}

run() {  # track reference seconds
  local track="$1" ref seconds="$3" home
  ref=$(ref_bpm "$2")
  home=$(mktemp -d)
  unshare -n bash -c '
    ip link set lo up
    HOME="$1" XDG_RUNTIME_DIR="$1" "$2" --no-dmx --no-window --no-midi --no-govee --audio-file "$3" > "$1/out.txt" 2>&1 &
    show=$!
    for _ in $(seq 300); do grep -q "Dashboard: http" "$1/out.txt" && break; sleep 0.1; done
    start=$(date +%s.%N)
    while :; do
      now=$(date +%s.%N)
      t=$(awk -v s="$start" -v n="$now" "BEGIN { printf \"%.2f\", n - s }")
      awk -v t="$t" -v m="$4" "BEGIN { exit !(t >= m) }" && break
      line=$(curl -s --max-time 1 127.0.0.1:17873/api/sync | jq -r "[.tracker.state, .tracker.bpm] | @tsv" 2>/dev/null || true)
      [ -n "$line" ] && printf "%s\t%s\n" "$t" "$line"
      sleep 0.1
    done
    kill "$show"; wait "$show" 2>/dev/null || true
  ' _ "$home" "$BIN" "$track" "$seconds" > "$home/polls.tsv"
  local median
  median=$(awk -F'\t' '$2 == "locked" { print $3 }' "$home/polls.tsv" | sort -g |
    awk '{ s[NR] = $1 } END { if (NR) print s[int((NR + 1) / 2)]; else print 0 }')
  awk -F'\t' -v ref="$ref" -v median="$median" -v name="$(basename "$track")" '
    $2 == "locked" {
      if (first == "") first = $1
      if ($3 - ref > 0.02 * ref || ref - $3 > 0.02 * ref) { if (since == "") since = $1; if ($1 - since > wrong) wrong = $1 - since }
      else since = ""
      next
    }
    { since = "" }
    END {
      printf "%-24s reference %.2f BPM  first lock %s  locked %.2f BPM (median)  locked off the tempo at most %.1f s  polls %d\n",
             name, ref, first == "" ? "never" : sprintf("%.1f s", first), median, wrong, NR
    }' "$home/polls.tsv"
  rm -rf "$home"
}

if [ "${1:-}" = "--real" ]; then
  music="$BUILD/music"
  bash "$(dirname "$0")/../tests/rigs/real_music.sh" "$music" >&2
  for ref in "$music"/*.aubio.txt; do
    name=$(basename "$ref" .aubio.txt)
    run "$(realpath "$music/$name.ogg")" "$ref" "${2:-45}"
  done
  exit 0
fi

run "$(realpath "${1:?usage: bench/sync_on_file.sh TRACK BEATS.txt [SECONDS] | --real [SECONDS]}")" "${2:?beats file}" "${3:-45}"
