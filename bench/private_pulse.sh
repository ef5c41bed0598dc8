# Sourced by the audio benches: a PulseAudio of their own in $WORK with one null sink, bf_null,
# whose monitor is the default source. Sets HOME and XDG_RUNTIME_DIR to $WORK and PULSE to its pid.
export HOME="$WORK" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$XDG_RUNTIME_DIR"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=bf_null sink_properties=device.description=BF_Null" >"$WORK/pulse.log" 2>&1 &
PULSE=$!
until pactl info >/dev/null 2>&1; do sleep 0.05; done
pactl set-default-source bf_null.monitor  # what ALSA's pulse device records
