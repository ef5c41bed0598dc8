#!/usr/bin/env bash
# scripts/check-layers on small trees: each row plants one include and expects pass or fail.
set -uo pipefail
check="$1"
failures=0
run_case() {  # expected file include
  local expected="$1" file="$2" include="$3" tree
  tree="$(mktemp -d)"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include <vector>\n#include "%s"\n' "$include" >"$tree/$file"
  if bash "$check" "$tree" >/dev/null; then got=pass; else got=fail; fi
  rm -rf "$tree"
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $file including $include: expected $expected, got $got"
    failures=$((failures + 1))
  fi
}
#        expected file                        include
run_case pass     core/state.h                core/json.h
run_case pass     core/state.cpp              platform/event.h
run_case pass     core/state.cpp              state.h
run_case fail     core/state.h                director/params.h
run_case fail     core/state.cpp              runtime/app.h
run_case fail     platform/clock.cpp          core/text.h
run_case fail     dmx/artnet.cpp              runtime/tick_loop.h
run_case fail     config/config.cpp           web/router.h
run_case fail     audio/engine.cpp            reactive/engine.h
run_case pass     audio/engine.cpp            core/state.h
run_case pass     reactive/engine.cpp         audio/constants.h
run_case pass     beat/beat_tracker.cpp       beat/onset_envelope.h
run_case fail     beat/beat_tracker.cpp       audio/engine.h
run_case pass     sync/sync_system.cpp        beat/beat_tracker.h
run_case pass     web/api_engine.cpp          runtime/subsystem_init.h
run_case pass     apps/beatforge_main.cpp     runtime/app.h
run_case pass     apps/beatforge_main.cpp     web/dashboard.h
run_case pass     runtime/app.cpp             telemetry/telemetry.h
run_case fail     runtime/app.cpp             web/dashboard.h
if [ "$failures" = 0 ]; then echo "16 passed, 0 failed"; exit 0; fi
echo "$((16 - failures)) passed, $failures failed"
exit 1
