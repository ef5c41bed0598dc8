#!/usr/bin/env bash
# The OS2L server announced over DNS-SD, against a real Avahi daemon: a D-Bus system bus and
# avahi-daemon of the test's own, on a dummy interface of a private network namespace (run
# through run_in_netns.sh), so nothing is announced beyond it. The program starts before the
# daemon (it waits for it), is found by avahi-browse with its port, and withdraws on stop.
# Exit 77 (skipped) with the reason when the daemon cannot run here.
set -euo pipefail
BIN=${BEATFORGE_BIN:?BEATFORGE_BIN must name the beatforge executable}
KICK=${BEATFORGE_KICK:?BEATFORGE_KICK must name the kick track}
SKIP=77

# avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a private mount of it, so
# a daemon of the machine (or of another test) is never in the way.
if [ -z "${BF_DNSSD_PRIVATE_RUN:-}" ]; then
  mkdir -p /run/avahi-daemon
  BF_DNSSD_PRIVATE_RUN=1 exec unshare -m bash "$0" "$@"
fi
mount -t tmpfs tmpfs /run/avahi-daemon

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do echo "--- $f" >&2; tail -30 "$f" >&2; done
  exit 1
}
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
    sleep 0.1
  done
}

# mDNS needs a multicast interface; loopback is not one for Avahi. A veth pair with both ends
# in this namespace.
ip link add bf-mdns type veth peer name bf-mdns-peer
ip addr add 10.251.0.1/24 dev bf-mdns
ip link set bf-mdns-peer up
ip link set bf-mdns up

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
wait_for 10 "the D-Bus system bus" test -S "$work/bus"

mkdir -p "$work/home/.beatforge"
cat > "$work/home/.beatforge/config.yaml" <<CONF
config_version: 4
setup_completed: true
sync:
  os2l:
    enabled: true
    port: 9996
    listen_lan: true
CONF
HOME="$work/home" XDG_RUNTIME_DIR="$work/home" "$BIN" --no-window --no-terminal --no-dmx --no-govee --no-midi \
  --no-director --audio-file "$KICK" > "$work/beatforge.log" 2>&1 &
app=$!
pids+=($app)
dnssd_state() { curl -sf -m 2 http://127.0.0.1:17873/api/sync | grep -q "\"state\":\"$1\""; }
wait_for 30 "the program to wait for a daemon (no_daemon)" dnssd_state no_daemon

cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=bf-mdns
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits > "$work/avahi.log" 2>&1 &
avahi=$!
pids+=($avahi)
deadline=$((SECONDS + 20))
until grep -q "Server startup complete" "$work/avahi.log"; do
  if ! kill -0 "$avahi" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "SKIP: avahi-daemon cannot run in this namespace:" >&2
    tail -5 "$work/avahi.log" >&2
    exit $SKIP
  fi
  sleep 0.1
done

wait_for 30 "the announcement once the daemon came (registered)" dnssd_state registered
listed() { avahi-browse -rpt _os2l._tcp 2>/dev/null | grep -E '^=;bf-mdns;IPv4;Beatforge;_os2l\._tcp;local;.*;10\.251\.0\.1;9996;' ; }
wait_for 20 "avahi-browse to resolve the service with its port" listed
echo "found: $(listed | head -1)"
curl -sf http://127.0.0.1:17873/api/sync | grep -q '"message":"Announced as _os2l._tcp '"'"'Beatforge'"'"' on port 9996"' ||
  fail "the status does not say where it is announced"

kill -TERM "$app"
wait "$app" || fail "the program did not stop cleanly (status $?)"
gone() { ! avahi-browse -pt _os2l._tcp 2>/dev/null | grep -q 'Beatforge'; }
wait_for 20 "the service to be withdrawn" gone
echo "PASS: announced while running, found with its port, withdrawn on stop"
