#!/usr/bin/env bash
# The YAML loader/editor fuzz target, seeded also with the configuration template.
# Usage: run_yaml_fuzz.sh SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
src="$1"; work="$2"; seconds="${3:-20}"
mkdir -p "$work/yaml_fuzz-corpus"
cp "$src/resources/config-template/config.yaml" "$work/yaml_fuzz-corpus/" 2>/dev/null || true
# shellcheck disable=SC2046  # the flags are meant to split
exec bash "$src/tests/fuzz/run_fuzz.sh" "$src" "$work" "$seconds" yaml_fuzz tests/fuzz/seeds \
  tests/fuzz/yaml_fuzz.cpp src/config/yaml.cpp src/config/yaml_edit.cpp -- $(pkg-config --cflags --libs yaml-0.1) -lfmt
