#!/bin/bash
# Runs the trim benchmark: 200 frames of a 1080 v210 movie with sound, next
# to CopyFile and a plain unbuffered read/write loop of the same bytes.
# Usage: run-trim-bench.sh [build tree, default build/x86_64] [frames]
set -eu
root=$(cd "$(dirname "$0")/../../../.." && pwd)
tree=${1:-$root/build/x86_64}
frames=${2:-200}
work=$tree/import-bench
mkdir -p "$work"
movie=$work/v210-1080-sound-$((frames + 1)).avi
[ -f "$movie" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -frames:v $((frames + 1)) -c:v v210 -c:a pcm_s16le -ac 2 \
  -shortest "$movie"
cd "$tree/bin"
"$root/scripts/wine-run.sh" ./importer_bench.exe trim "Z:${movie//\//\\}" "Z:${work//\//\\}" "$frames"
