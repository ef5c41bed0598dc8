#!/usr/bin/env bash
# A private JACK server (dummy driver, no sound card, no realtime) for the MIDI tests.
#   jack_server.sh start DIR   starts it under a unique name, waits until it answers, prints the
#                              name (also in DIR/jack.name; its PID in DIR/jackd.pid)
#   jack_server.sh stop DIR    SIGINT, then SIGKILL after a deadline
set -euo pipefail
command="${1:?start or stop}"
dir="${2:?a folder for the server files}"

case "$command" in
  start)
    if ! command -v jackd >/dev/null; then
      echo "jackd is missing: install the Debian package jackd2 (scripts/setup)" >&2
      exit 1
    fi
    mkdir -p "$dir"
    name="bf-$$-$RANDOM"
    # No server is ever started on demand by a client of this test.
    JACK_NO_START_SERVER=1 jackd --no-realtime -n "$name" -d dummy -r 44100 -p 1024 >"$dir/jackd.log" 2>&1 &
    echo $! >"$dir/jackd.pid"
    echo "$name" >"$dir/jack.name"
    for _ in $(seq 1 400); do
      if JACK_NO_START_SERVER=1 jack_lsp -s "$name" >/dev/null 2>&1; then
        echo "$name"
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/jackd.pid")" 2>/dev/null; then break; fi
      sleep 0.05
    done
    echo "jackd did not start:" >&2
    cat "$dir/jackd.log" >&2
    exit 1
    ;;
  stop)
    pid="$(cat "$dir/jackd.pid" 2>/dev/null || true)"
    [ -n "$pid" ] || exit 0
    kill -CONT "$pid" 2>/dev/null || true  # a test may have left it stopped
    kill -INT "$pid" 2>/dev/null || exit 0
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
