#!/bin/bash
# Runs the frame-import benchmark on a v210 movie made by ffmpeg (1080 unless
# a size is given: frames larger than an HD frame get buffers of their own
# each call, so 3840x2160 shows what that costs).
# Usage: run-import-bench.sh [build tree, default build/x86_64] [frames] [WxH]
set -eu
root=$(cd "$(dirname "$0")/../../../.." && pwd)
tree=${1:-$root/build/x86_64}
frames=${2:-60}
size=${3:-1920x1080}
work=$tree/import-bench
mkdir -p "$work"
movie=$work/v210-${size#*x}-$frames.avi
[ -f "$movie" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=$size:rate=25 -frames:v "$frames" \
  -c:v v210 "$movie"
cd "$tree/bin"
"$root/scripts/wine-run.sh" ./importer_bench.exe "Z:${movie//\//\\}" 3
