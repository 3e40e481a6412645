#!/bin/bash
# Runs the trim benchmark on a 1080 v210 movie with 48 kHz stereo sound made
# by ffmpeg: trims 200 frames and prints MB/s beside CopyFile and a plain
# unbuffered read/write loop of the same bytes.
# Usage: run-trim-bench.sh [build tree, default build/x86_64] [frames]
set -eu
root=$(cd "$(dirname "$0")/../../../.." && pwd)
tree=${1:-$root/build/x86_64}
frames=${2:-200}
work=$tree/trim-bench
mkdir -p "$work"
movie=$work/v210-1080-sound-$((frames + 10)).avi
# Ten frames more than the trim takes, sound to the very end.
seconds=$(awk "BEGIN { printf \"%.4f\", ($frames + 10) * 1001 / 30000 }")
[ -f "$movie" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30000/1001 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$seconds" -c:v v210 -c:a pcm_s16le -ac 2 "$movie"
cd "$tree/bin"
"$root/scripts/wine-run.sh" ./importer_trim_bench.exe "Z:${movie//\//\\}" "Z:${work//\//\\}" "$frames" 3
