#!/bin/bash
# Runs the frame-import benchmark on a 1080 v210 movie made by ffmpeg.
# Usage: run-import-bench.sh [build tree, default build/x86_64] [frames]
set -eu
root=$(cd "$(dirname "$0")/../../../.." && pwd)
tree=${1:-$root/build/x86_64}
frames=${2:-60}
work=$tree/import-bench
mkdir -p "$work"
movie=$work/v210-1080-$frames.avi
[ -f "$movie" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
  -c:v v210 "$movie"
cd "$tree/bin"
"$root/scripts/wine-run.sh" ./importer_bench.exe "Z:${movie//\//\\}" 3
