#!/usr/bin/env bash
# Clip benchmarks, each side by side with ffmpeg in the same run:
#   trim  60-120 s of a 10-minute 1080p fragmented clip vs ffmpeg -c copy
#         (goals: <= 0.3x ffmpeg's wall time; peak memory <= input + output + 10 %)
#   remix a 60 s clip with two Opus tracks vs ffmpeg amix + libopus 128 kbit/s,
#         and keep-one vs ffmpeg -c copy (goal: <= 1.0x ffmpeg)
# Usage: bench/clips/run.sh [BUILD_DIR]   (default: build; needs target clip_tool
# of a build configured with -DTOLVA_BENCH=ON,
# or CLIP_TOOL=path)
# Clips are made once into $TOLVA_BENCH_CACHE (default /tmp/tolva-clips-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
tool=${CLIP_TOOL:-$build/bench/clips/clip_tool}
[ -x "$tool" ] || { echo "missing $tool (build the clip_tool target)" >&2; exit 1; }
cache=${TOLVA_BENCH_CACHE:-/tmp/tolva-clips-bench}
runs=${TOLVA_BENCH_RUNS:-5}
mkdir -p "$cache"
fixture=$root/tests/capture/clips/make_fixture.sh
measure="python3 $root/bench/clips/measure.py $runs --"
frag=+frag_keyframe+empty_moov+default_base_moof
mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

long=$cache/long-1080p-600s.mp4
if [ ! -s "$long" ]; then
  echo "making a 10-minute 1080p clip (once)..."
  "$fixture" "$long.tmp.mp4" --seconds 600 --size 1920x1080 --gop 60 --tones 440 --preset ultrafast
  mv "$long.tmp.mp4" "$long"
fi
mix=$cache/mix-1080p-60s.mp4
if [ ! -s "$mix" ]; then
  echo "making a 60 s 1080p clip with two Opus tracks (once)..."
  "$fixture" "$mix.tmp.mp4" --seconds 60 --size 1920x1080 --gop 60 --tones 440,1000 --preset ultrafast
  mv "$mix.tmp.mp4" "$mix"
fi
out=$cache/out; mkdir -p "$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; medians of $runs runs each"

# The command's own time, median of three runs: clip bytes in memory to clip
# bytes in memory.
own() {
  for _ in 1 2 3; do TOLVA_CLIP_TIMING=1 "$tool" "$@" 2>&1 >/dev/null | awk '/^command/ { print $2 }'; done |
    sort -g | awk 'NR == 2 { printf "%.3f", $1 }'
}

report() { # name ours_wall ours_peak ffmpeg_wall ffmpeg_peak goal
  local ratio
  ratio=$(calc "$2 / $4")
  printf '%-34s ours %7.3f s %7.1f MiB | ffmpeg %7.3f s %7.1f MiB | ratio %s (goal <= %s)\n' \
    "$1" "$2" "$3" "$4" "$5" "$ratio" "$6"
}

read -r tw tp fw fp < <($measure "$tool" trim "$long" "$out/trim-ours.mp4" 60000 120000 --vs-- \
  ffmpeg -hide_banner -v error -y -ss 60 -to 120 -i "$long" -map 0 -c copy \
  -movflags "$frag" "$out/trim-ffmpeg.mp4")
report "trim 60-120 s of 10 min 1080p" "$tw" "$tp" "$fw" "$fp" 0.3
echo "  command alone (median of 3), input already in memory: $(own trim "$long" "$out/trim-ours.mp4" 60000 120000) s"
in_mib=$(mib "$long"); out_mib=$(mib "$out/trim-ours.mp4")
echo "  input $in_mib MiB, output $out_mib MiB; memory goal <= $(calc "($in_mib + $out_mib) * 1.1") MiB, ours $tp MiB"

read -r mw mp gw gp < <($measure "$tool" mix "$mix" "$out/mix-ours.mp4" 1,1 --vs-- \
  ffmpeg -hide_banner -v error -y -i "$mix" \
  -filter_complex "[0:a:0][0:a:1]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]" \
  -c:v copy -c:a libopus -b:a 128k -movflags "$frag" "$out/mix-ffmpeg.mp4")
report "remix two Opus tracks, 60 s" "$mw" "$mp" "$gw" "$gp" 1.0
echo "  command alone: $(own mix "$mix" "$out/mix-ours.mp4" 1,1) s"

read -r kw kp cw cp < <($measure "$tool" mix "$mix" "$out/keep-ours.mp4" 1,0 --vs-- \
  ffmpeg -hide_banner -v error -y -i "$mix" -map 0:v -map 0:a:0 -c copy \
  -movflags "$frag" "$out/keep-ffmpeg.mp4")
report "keep one of two tracks, 60 s" "$kw" "$kp" "$cw" "$cp" 1.0
echo "  command alone: $(own mix "$mix" "$out/keep-ours.mp4" 1,0) s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
