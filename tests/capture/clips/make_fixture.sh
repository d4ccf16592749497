#!/usr/bin/env bash
# Makes a fragmented MP4 test clip with ffmpeg: H.264 test pattern video and
# one Opus track per tone, fragmented on every key frame.
#
#   make_fixture.sh OUT [options]
#     --seconds N      length (default 4)
#     --tones LIST     comma-separated sine frequencies in Hz, one audio track
#                      each (default 440); "none" for a clip without audio
#     --amp A          sine amplitude, 0..1 (default 0.25)
#     --gop N          frames per key frame, so per fragment (default 30)
#     --fps N          frame rate (default 30)
#     --size WxH       picture size (default 320x240)
#     --no-base-moof   leave out default_base_moof (tfhd then carries a base
#                      data offset)
#     --preset P       x264 preset (default ultrafast)
#     --bframes N      B-frames between reference frames (default 0: the
#                      ultrafast preset's none); with N > 0 presentation
#                      order differs from decode order
set -euo pipefail
out=${1:?usage: make_fixture.sh OUT [options]}; shift
seconds=4; tones=440; amp=0.25; gop=30; fps=30; size=320x240; flags="+frag_keyframe+empty_moov+default_base_moof"; preset=ultrafast; bframes=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2;;
    --tones) tones=$2; shift 2;;
    --amp) amp=$2; shift 2;;
    --gop) gop=$2; shift 2;;
    --fps) fps=$2; shift 2;;
    --size) size=$2; shift 2;;
    --no-base-moof) flags="+frag_keyframe+empty_moov"; shift;;
    --preset) preset=$2; shift 2;;
    --bframes) bframes=$2; shift 2;;
    *) echo "make_fixture.sh: unknown option $1" >&2; exit 2;;
  esac
done
args=(-hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=${size}:rate=${fps}:duration=${seconds}")
maps=(-map 0:v)
i=1
if [ "$tones" != none ]; then
  IFS=, read -ra freqs <<< "$tones"
  for f in "${freqs[@]}"; do
    args+=(-f lavfi -i "aevalsrc=${amp}*sin(2*PI*${f}*t)|${amp}*sin(2*PI*${f}*t):s=48000:d=${seconds}")
    maps+=(-map "$i:a")
    i=$((i+1))
  done
fi
video=(-c:v libx264 -preset "$preset" -pix_fmt yuv420p -g "$gop" -keyint_min "$gop" -sc_threshold 0)
if [ -n "$bframes" ]; then video+=(-bf "$bframes" -x264-params "b-adapt=0"); fi
exec ffmpeg "${args[@]}" "${maps[@]}" \
  "${video[@]}" \
  -c:a libopus -b:a 96k \
  -movflags "$flags" "$out"
