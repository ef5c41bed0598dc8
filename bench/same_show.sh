#!/usr/bin/env bash
# Do two builds send the same show? Each plays the example kick (resources/examples/kick.wav)
# from a file for SECONDS to the rig of the OLA tests, olad's Art-Net node listening on a private
# network pair (tests/rigs/ola_node.sh), and the ArtDmx data of universe 0 is captured at the node.
# The two streams are compared frame by frame once repeats are folded (a pass without a new
# analysis frame repeats the last one, at whatever moment the machine's timing gives), the
# mover's pan and tilt left out (its targets are drawn at random): identical streams print
# "same show". Needs root, ola, tshark.
#   bench/same_show.sh OLD_BEATFORGE NEW_BEATFORGE [SECONDS]
# OLD_YAML and NEW_YAML add settings to either's configuration, e.g. a build from before a change
# against today's with NEW_YAML='sync: {beat_source: onsets}'.
set -euo pipefail
OLD="${1:?usage: bench/same_show.sh OLD_BEATFORGE NEW_BEATFORGE [SECONDS]}"
NEW="${2:?usage: bench/same_show.sh OLD_BEATFORGE NEW_BEATFORGE [SECONDS]}"
SECONDS_PLAYED="${3:-20}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for p in olad tshark python3; do command -v $p >/dev/null || { echo "missing $p (scripts/setup)" >&2; exit 1; }; done

WORK=$(mktemp -d)
chmod 755 "$WORK"
NAME="same$$"
cleanup() {
  bash "$ROOT/tests/rigs/ola_node.sh" stop "$WORK/rig" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/rig"
bash "$ROOT/tests/rigs/ola_node.sh" start "$WORK/rig" "$NAME" >/dev/null
CTL="bfc-$NAME" NODE="bfn-$NAME"

rig_yaml() {
  cat <<YAML
dmx:
  enabled: auto
  nodes: [{ip: 10.250.0.2, universe: 0, name: OLA}]
fixtures:
  - {name: Par Left, universe: 0, address: 1, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
  - {name: Par Right, universe: 0, address: 5, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
  - {name: Mover, universe: 0, address: 9, channels: 6, role: bass_mover,
     channel_map: {"1": pan, "2": tilt, "3": dimmer, "4": rgb_r, "5": rgb_g, "6": rgb_b}}
YAML
}

# The ArtDmx data of universe 0 that one build sends while it plays the kick, one hex line each.
capture() {  # binary extra-yaml out
  local home="$WORK/home-$(basename "$3")"
  mkdir -p "$home"
  { rig_yaml; printf '%s\n' "$2"; } >"$home/show.yaml"
  ip netns exec "$NODE" tshark -i "$NODE" -f "udp port 6454" -w "$WORK/cap.pcap" -q >/dev/null 2>&1 &
  local shark=$!
  sleep 2  # tshark opens the interface
  ip netns exec "$CTL" env HOME="$home" "$1" --no-window --no-web --no-terminal --no-director --no-govee --no-midi \
    --config "$home/show.yaml" --audio-file "$ROOT/resources/examples/kick.wav" >"$home/app.log" 2>&1 &
  local app=$!
  sleep "$SECONDS_PLAYED"
  kill -TERM "$app"; wait "$app" || true
  sleep 0.5
  kill -INT "$shark"; wait "$shark" || true
  tshark -r "$WORK/cap.pcap" -Y 'udp.dstport == 6454' -T fields -e udp.payload 2>/dev/null |
    tr -d ':' | awk 'substr($0, 17, 4) == "0050" && substr($0, 29, 4) == "0000" {
      print substr($0, 37, 16) substr($0, 57, 8) }' >"$3"  # slots 1-8 and 11-14: all but pan and tilt
}

capture "$OLD" "${OLD_YAML:-}" "$WORK/old.txt"
capture "$NEW" "${NEW_YAML:-}" "$WORK/new.txt"

python3 - "$WORK/old.txt" "$WORK/new.txt" <<'PY'
import difflib, sys
def frames(path):
    out = []
    for line in open(path):
        line = line.strip()
        if line and (not out or out[-1] != line):
            out.append(line)
    return out
old, new = frames(sys.argv[1]), frames(sys.argv[2])
# Both play the file from its start: the first frame with the first PAR's dimmer up (the first
# kick heard) lines them up. The end is cut to the shorter run, less a few frames (one run may
# have been stopped a frame earlier).
def from_first_kick(seq):
    for i, f in enumerate(seq):
        if f[:2] != '00':
            return seq[i:]
    return []
old, new = from_first_kick(old), from_first_kick(new)
n = min(len(old), len(new)) - 3
old, new = old[:n], new[:n]
matcher = difflib.SequenceMatcher(a=old, b=new, autojunk=False)
diff = [op for op in matcher.get_opcodes() if op[0] != 'equal']
print(f"{len(old)} distinct frames in a row compared; {len(diff)} differences")
for tag, i1, i2, j1, j2 in diff[:10]:
    print(f"  {tag}: old frames {i1}-{i2} {old[i1:i2][:2]} / new frames {j1}-{j2} {new[j1:j2][:2]}")
print("same show" if not diff and n > 50 else "NOT the same show")
sys.exit(0 if not diff and n > 50 else 1)
PY
