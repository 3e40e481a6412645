#!/bin/bash
# Makes the AVI reference movies the reader tests read, with what ffmpeg
# stores for each (frames, sound) and ffprobe's counts beside them.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
sound="-f lavfi -i sine=frequency=440:sample_rate=48000"

# name, size, video options; 10 frames at 25 fps with stereo 16-bit sound.
movie() {
  local name=$1 size=$2
  shift 2
  ff -f lavfi -i "testsrc2=size=$size:rate=25" $sound -t 0.4 "$@" -c:a pcm_s16le -ac 2 "$name.avi"
  ff -i "$name.avi" -map 0:v -c copy -f rawvideo "$name.video"
  ff -i "$name.avi" -map 0:a -c copy -f s16le "$name.audio"
  local frames samples
  frames=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$name.avi")
  samples=$(ffprobe -v error -select_streams a -show_entries packet=duration -of csv=p=0 "$name.avi" |
    awk '{ s += $1 } END { print s }')
  echo "$frames $samples" > "$name.counts"
}

# Widths chosen so that rows need padding: v210 groups of 48, r210 rows of
# 256 bytes, 24-bit rows of 4 bytes.
movie v210 100x20 -c:v v210
movie r210 90x10 -c:v r210
movie uyvy 64x32 -c:v rawvideo -pix_fmt uyvy422
movie hdyc 64x32 -c:v rawvideo -pix_fmt uyvy422 -vtag HDYC
movie bgra_up 40x30 -c:v rawvideo -pix_fmt bgra
movie bgra_down 40x30 -c:v rawvideo -pix_fmt bgra -flipped_raw_rgb 1
movie bgr24 322x10 -c:v rawvideo -pix_fmt bgr24
# A stream title of even length: ffmpeg pads its 3-byte "strn".
movie title_ab 64x32 -c:v rawvideo -pix_fmt uyvy422 -metadata:s:v title=ab
# The small movie the corruption tests start from.
movie small 16x8 -c:v rawvideo -pix_fmt uyvy422
touch done
