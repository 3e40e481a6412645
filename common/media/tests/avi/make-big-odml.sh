#!/bin/bash
# Makes (or, with --clean, deletes) the OpenDML movie past 1 GiB: few large
# frames are the cheapest way there. Beside it: ffmpeg's checksum of every
# stored frame and sound chunk, and the counts.
set -eu
if [ "$1" = --clean ]; then
  rm -rf "$2"
  exit 0
fi
out=$1
mkdir -p "$out"
cd "$out"
# Made already in this run (the 32-bit machine's batch needs it first).
if [ -f big.counts ]; then echo "already made"; exit 0; fi
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -frames:v 66 \
  -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s16le -ac 2 -shortest big.avi
sums() { ffmpeg -nostdin -v error -i big.avi -map "$1" -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{ print $6 }'; }
sums 0:v > big.video.md5
sums 0:a > big.audio.md5
frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 big.avi)
samples=$(ffprobe -v error -select_streams a -show_entries packet=duration -of csv=p=0 big.avi | awk '{ s += $1 } END { print s }')
echo "$frames $samples" > big.counts
