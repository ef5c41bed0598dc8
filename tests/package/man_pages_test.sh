#!/usr/bin/env bash
# Each program's man page renders without a warning and names every option its --help prints
# (beatforge-fixture: also every option of each command).
#   man_pages_test.sh BIN_DIR MAN_DIR
set -euo pipefail
bin=$1 man_dir=$2
failed=0

options_of() {  # the --long options a help text prints
  grep -oE -- '(^|[ ,])--[a-z][a-z-]*' | sed -E 's/^[ ,]//' | sort -u
}

check() {  # program, help text
  local program=$1 help=$2 page="$man_dir/$1.1" text warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then
    echo "FAIL $program: man warns: $warnings"
    failed=1
  fi
  text=$(LC_ALL=C MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  while read -r option; do
    [ -z "$option" ] && continue
    if ! grep -qF -- "$option" <<<"$text"; then
      echo "FAIL $program: $option is printed by --help but missing from $page"
      failed=1
    fi
  done < <(options_of <<<"$help")
}

check beatforge "$("$bin/beatforge" --help)"
check beatforge-analyze "$("$bin/beatforge-analyze" --help)"
fixture_help="$("$bin/beatforge-fixture" --help)"
# Rendered once: grep -q at the end of a pipe would end it early and, with pipefail, fail it.
fixture_page=$(LC_ALL=C MANWIDTH=200 man -l "$man_dir/beatforge-fixture.1" 2>/dev/null | col -b)
for command in $(sed -n '/^Subcommands:/,$p' <<<"$fixture_help" | awk 'NR>1 && NF {print $1}'); do
  fixture_help+=$'\n'"$("$bin/beatforge-fixture" "$command" --help)"
  if ! grep -qE "^ +$command( |$)" <<<"$fixture_page"; then
    echo "FAIL beatforge-fixture: the command $command is missing from its page"
    failed=1
  fi
done
check beatforge-fixture "$fixture_help"

[ "$failed" -eq 0 ] && echo "man pages: every option documented"
exit "$failed"
