# Sourced by the audio-to-light benches: a work folder, a private network namespace with only
# loopback ($NS: nothing the program sends leaves it), and a PulseAudio of their own
# (private_pulse.sh). On exit the program ($APP, when set), the sound server, the namespace and
# the folder go.
for p in pulseaudio pactl ip; do command -v $p >/dev/null || { echo "missing $p (scripts/setup)" >&2; exit 1; }; done

WORK=$(mktemp -d)
NS="bf-bench-$$"
cleanup() {
  [ -n "${APP:-}" ] && kill -TERM "$APP" 2>/dev/null && wait "$APP" 2>/dev/null || true
  [ -n "${PULSE:-}" ] && kill "$PULSE" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS"
ip -n "$NS" link set lo up

. "$ROOT/bench/private_pulse.sh"
