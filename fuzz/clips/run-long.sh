#!/usr/bin/env bash
# Longer fuzzing of the clip parsers than CI's short run.
# Usage: fuzz/clips/run-long.sh [SECONDS_PER_TARGET] [FUZZ_BUILD_DIR]
# The fuzz build: CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTOLVA_FUZZ=ON
#                 cmake --build build-fuzz --target fuzz_clip_trim fuzz_clip_read fuzz_clip_remix
# New corpus entries and crash files land in $TMPDIR/tolva-clips-fuzz/<target>.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-600}
build=$(cd "${2:-$root/build-fuzz}" && pwd)
work=${TMPDIR:-/tmp}/tolva-clips-fuzz
status=0
pids=()
for name in fuzz_clip_trim fuzz_clip_read fuzz_clip_remix; do
  bin=$build/fuzz/clips/$name
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
  mkdir -p "$work/$name"
  ( cd "$work/$name" && "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$work/$name/" \
      "$work/$name" "$root/fuzz/corpus/$name" > "$work/$name/log.txt" 2>&1 ) &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
done
for name in fuzz_clip_trim fuzz_clip_read fuzz_clip_remix; do
  echo "$name: $(grep -E '^#[0-9]+' "$work/$name/log.txt" | tail -1)"
  grep -E 'ERROR|SUMMARY' "$work/$name/log.txt" || true
done
exit $status
