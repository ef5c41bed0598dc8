#!/usr/bin/env bash
# Builds the YAML loader/editor fuzz target with clang's libFuzzer and runs it briefly.
# Usage: run_yaml_fuzz.sh SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
src="$1"; work="$2"; seconds="${3:-20}"
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: install the Debian packages clang and libclang-rt-14-dev" >&2
  exit 1
fi
mkdir -p "$work/corpus"
cp "$src/tests/fuzz/seeds/"* "$src/resources/config-template/config.yaml" "$work/corpus/" 2>/dev/null || true
bin="$work/yaml_fuzz"
if [ ! -x "$bin" ] || [ -n "$(find "$src/src/config/yaml.cpp" "$src/src/config/yaml_edit.cpp" \
      "$src/src/config/yaml.h" "$src/src/config/yaml_edit.h" "$src/tests/fuzz/yaml_fuzz.cpp" -newer "$bin")" ]; then
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$src/src" "$src/tests/fuzz/yaml_fuzz.cpp" "$src/src/config/yaml.cpp" "$src/src/config/yaml_edit.cpp" \
    $(pkg-config --cflags --libs yaml-0.1) -lfmt -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
cd "$work"
"$bin" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=4096 -print_final_stats=1 corpus
