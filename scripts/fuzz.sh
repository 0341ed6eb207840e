#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a short
# while on a copy of its seed corpus. Fails when any target finds a crash.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLANTERNHOP_SANITIZE=fuzzer -DLANTERNHOP_FUZZ=ON -DLANTERNHOP_BUILD_TESTS=OFF
cmake --build build-fuzz -j"$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"; fi
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$work/$name/log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -E '^stat::number_of_executed_units' "$work/$name/log" | awk '{print $2}')
    echo "fuzz: $name ran ${runs:-?} inputs, nothing found"
  else
    failed=1
    echo "fuzz: $name FAILED"
    tail -60 "$work/$name/log"
    for a in "$work/$name/artifacts/"*; do
      [ -f "$a" ] && { echo "input ($a):"; base64 -w0 "$a"; echo; }
    done
  fi
done
exit $failed
