#!/usr/bin/env bash
# Builds one libFuzzer target with clang (ASan + UBSan) and runs it briefly on its seeds.
# Usage: run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS NAME SEEDS_DIR SOURCE... [-- LINK_FLAGS...]
#   SOURCE paths and SEEDS_DIR are relative to SOURCE_DIR; the target is rebuilt when any
#   source file under src/ (or a listed one) is newer than the binary.
set -euo pipefail
src="$1"; work="$2"; seconds="$3"; name="$4"; seeds="$5"; shift 5
sources=(); link=()
while (($#)); do
  if [ "$1" = "--" ]; then shift; link=("$@"); break; fi
  sources+=("$src/$1"); shift
done
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: install the Debian packages clang and libclang-rt-14-dev" >&2
  exit 1
fi
mkdir -p "$work/$name-corpus"
cp "$src/$seeds/"* "$work/$name-corpus/" 2>/dev/null || true
bin="$work/$name"
if [ ! -x "$bin" ] || [ -n "$(find "${sources[@]}" "$src/src" \( -name '*.h' -o -name '*.cpp' \) -newer "$bin" \
      2>/dev/null | head -1)" ]; then
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$src/src" "${sources[@]}" "${link[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
cd "$work"
"$bin" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=4096 -print_final_stats=1 "$name-corpus"
