#!/bin/bash
# Makes a 1080 v210 movie and runs the frame-read benchmark on it under Wine.
# Usage: run-avi-bench.sh BUILD_TREE (for example build/x86_64)
set -eu
tree=$(cd "$1" && pwd)
dir=$tree/avi-bench
mkdir -p "$dir"
[ -f "$dir/v210_1080.avi" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -frames:v 150 -c:v v210 "$dir/v210_1080.avi"
export WINEPREFIX=${WINEPREFIX:-$tree/../wineprefix}
"$(dirname "$0")/../../../../scripts/wine-run.sh" "$tree/bin/media_avi_bench.exe" "Z:${dir//\//\\}\\v210_1080.avi" 5
