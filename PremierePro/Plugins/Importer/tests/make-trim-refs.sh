#!/bin/bash
# Makes the movies the trim tests cut, with ffmpeg's stored frames (one md5
# a frame) and sound beside each.
set -eu
if [ "${VYR_TREE_32BIT:-}" = ON ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  echo "this machine cannot run 32-bit programs: nothing to make"
  exit 0
fi
out=$1
[ -f "$out/done" ] && [ "$out/done" -nt "$0" ] && exit 0
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
movie() {
  local name=$1 rate=$2 seconds=$3 srate=$4 channels=$5 sound=${6:-}
  ff -f lavfi -i "testsrc2=size=96x8:rate=$rate" -f lavfi -i "sine=frequency=440:sample_rate=$srate$sound" \
    -t "$seconds" -c:v v210 -c:a pcm_s16le -ac "$channels" "$name.avi"
  ff -i "$name.avi" -map 0:v -c copy -f framemd5 - | grep -v '^#' | awk -F, '{ gsub(/ /, "", $6); print $6 }' > "$name.md5"
  ff -i "$name.avi" -map 0:a -c copy -f s16le "$name.audio"
}
# 60 frames at 30000/1001 with 96,096 sample frames of 48 kHz stereo.
movie trim_ntsc 30000/1001 2.002 48000 2
# The same with sound that stops 1.9 s in (91,200 sample frames).
movie trim_short_sound 30000/1001 2.002 48000 2 :duration=1.9
# 4200 frames at 25 with 8 kHz mono: 4100 of them make three RIFFs.
movie trim_long 25 168 8000 1
touch done
