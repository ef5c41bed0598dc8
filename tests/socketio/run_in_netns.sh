#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only its own loopback, so the
# dashboard tests always find port 17873 free and nothing they do can reach another host.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "run_in_netns: needs root and the package iproute2" >&2
  exit 1
fi
ns="bf-sio-$$-$RANDOM"
ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" "$@"
