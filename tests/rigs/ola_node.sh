#!/usr/bin/env bash
# A real Art-Net node and E1.31 receiver (olad) on a private two-host network:
#   controller namespace  <ctl>   10.250.0.1/24 on veth <ctl>
#   node namespace        <node>  10.250.0.2/24 on veth <node>, running olad as user olad
# Nothing leaves the machine: both ends of the veth pair live in namespaces we create.
#
#   ola_node.sh start DIR NAME [rdm|rdm-many]
#                                create the namespaces bfc-NAME / bfn-NAME, start olad
#                                (config and log in DIR); prints "ctl=... node=... pid=..."
#                                rdm: OLA's dummy RDM responders (7a70:ffffff00-05) behind
#                                Art-Net port-address 0; rdm-many: 211 of them (two
#                                ArtTodData blocks)
#   ola_node.sh stop-olad DIR    stop olad only (the network stays)
#   ola_node.sh start-olad DIR   start olad again in the same namespaces
#   ola_node.sh stop DIR         stop olad and remove the namespaces
#
# OLA patching: Art-Net input port 0 -> OLA universe 0 (port-address 0);
#               E1.31 input port 0 -> OLA universe 1 (E1.31 universe 1);
#               with rdm: dummy output port 0 -> OLA universe 0 (its responders answer RDM
#               that arrives on port-address 0).
set -euo pipefail

die() { echo "ola_node.sh: $*" >&2; exit 1; }

need() {
  command -v "$1" >/dev/null 2>&1 || die "'$1' is missing: install the Debian package '$2' (scripts/setup)"
}

wait_http() {  # until olad's web server answers, or fail after ~20 s
  local node=$1
  for _ in $(seq 1 200); do
    if ip netns exec "$node" curl -sf -m 1 http://127.0.0.1:9090/json/server_stats >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  die "olad did not come up in $node (log: $DIR/olad.log)"
}

run_olad() {
  local node
  node=$(cat "$DIR/node")
  ip netns exec "$node" setpriv --reuid=olad --regid=nogroup --clear-groups \
    olad -c "$DIR/ola" --no-register-with-dns-sd -l 3 >>"$DIR/olad.log" 2>&1 &
  echo $! >"$DIR/olad.pid"
  wait_http "$node"
}

kill_olad() {
  [ -f "$DIR/olad.pid" ] || return 0
  local pid
  pid=$(cat "$DIR/olad.pid")
  rm -f "$DIR/olad.pid"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

configure_ola() {
  local conf=$DIR/ola mode=$1
  for f in "$conf"/ola-*.conf; do
    case "$(basename "$f")" in
      ola-artnet.conf | ola-e131.conf | ola-port.conf | ola-server.conf | ola-universe.conf) ;;
      ola-dummy.conf) [ -n "$mode" ] || sed -i 's/^enabled = .*/enabled = false/' "$f" ;;
      *) sed -i 's/^enabled = .*/enabled = false/' "$f" ;;
    esac
  done
  sed -i 's/^enabled = .*/enabled = true/' "$conf/ola-artnet.conf" "$conf/ola-e131.conf"
  # Bind both plugins to the node's veth address.
  sed -i 's/^ip = .*/ip = 10.250.0.2/' "$conf/ola-artnet.conf" "$conf/ola-e131.conf"
  cat >"$conf/ola-port.conf" <<'CONF'
2-1-I-0 = 0
11-1-I-0 = 1
CONF
  if [ -n "$mode" ]; then
    sed -i 's/^enabled = .*/enabled = true/' "$conf/ola-dummy.conf"
    echo "1-1-O-0 = 0" >>"$conf/ola-port.conf"
  fi
  if [ "$mode" = rdm-many ]; then
    sed -i 's/^dummy_device_count = .*/dummy_device_count = 205/; s/^ack_timer_count = .*/ack_timer_count = 1/' \
      "$conf/ola-dummy.conf"
  fi
  chown -R olad "$conf"
}

cmd=${1:-}
DIR=${2:-}
[ -n "$cmd" ] && [ -n "$DIR" ] || die "usage: ola_node.sh start|stop|stop-olad|start-olad DIR [NAME]"

case "$cmd" in
  start)
    NAME=${3:-$$}
    MODE=${4:-}
    case "$MODE" in "" | rdm | rdm-many) ;; *) die "unknown mode $MODE" ;; esac
    need olad ola
    need curl curl
    need ip iproute2
    [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
    ctl=bfc-$NAME node=bfn-$NAME
    [ ${#ctl} -le 15 ] || die "name too long: $NAME"
    mkdir -p "$DIR/ola"
    chown olad "$DIR" "$DIR/ola"
    echo "$ctl" >"$DIR/ctl"
    echo "$node" >"$DIR/node"
    ip netns add "$ctl"
    ip netns add "$node"
    ip link add "$ctl" type veth peer name "$node"
    ip link set "$ctl" netns "$ctl"
    ip link set "$node" netns "$node"
    ip -n "$ctl" addr add 10.250.0.1/24 brd + dev "$ctl"
    ip -n "$node" addr add 10.250.0.2/24 brd + dev "$node"
    for n in "$ctl" "$node"; do ip -n "$n" link set lo up; done
    ip -n "$ctl" link set "$ctl" up
    ip -n "$node" link set "$node" up
    ip -n "$ctl" route add default dev "$ctl"
    ip -n "$node" route add default dev "$node"
    # First start writes the plugin configuration; keep only Art-Net and E1.31, patch, restart.
    run_olad
    kill_olad
    configure_ola "$MODE"
    run_olad
    echo "ctl=$ctl node=$node pid=$(cat "$DIR/olad.pid")"
    ;;
  stop-olad)
    kill_olad
    ;;
  start-olad)
    run_olad
    echo "pid=$(cat "$DIR/olad.pid")"
    ;;
  stop)
    kill_olad
    for f in ctl node; do
      if [ -f "$DIR/$f" ]; then ip netns del "$(cat "$DIR/$f")" 2>/dev/null || true; fi
    done
    ;;
  *) die "unknown command $cmd" ;;
esac
