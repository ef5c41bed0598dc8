#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only its own loopback, so the
# dashboard tests always find port 17873 free and nothing they do can reach another host.
# With --multicast the loopback also carries broadcast and multicast (Govee scans to
# 239.255.255.250), which then loop back locally.
set -euo pipefail
multicast=false
if [ "${1:-}" = "--multicast" ]; then
  multicast=true
  shift
fi
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "run_in_netns: needs root and the package iproute2" >&2
  exit 1
fi
ns="bf-sio-$$-$RANDOM"
ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up
if $multicast; then
  ip -n "$ns" link set lo multicast on
  ip -n "$ns" route add default dev lo
  # Multicast leaves with a real source address, so answers come back to 127.0.0.1.
  ip -n "$ns" route add 239.0.0.0/8 dev lo src 127.0.0.1
fi
ip netns exec "$ns" "$@"
