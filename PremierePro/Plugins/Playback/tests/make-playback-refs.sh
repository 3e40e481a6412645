#!/bin/bash
# Small movies and stills for the segment analysis, made by ffmpeg: what
# matters is each file's layout (FourCC, bit count), which the readers take
# from the file as ffmpeg wrote it.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
[ -f done ] && [ -f bgraup.raw ] && [ -f bgrahd2.avi ] && [ -f ntsc.framemd5 ] && [ -f rawtag.avi ] && [ -f dv.avi ] &&
  [ -f argbhdup.avi ] && [ -f b64a1920.yuv16 ] && [ -f still_rle.bgra ] && exit 0
ff() { ffmpeg -nostdin -v error -y "$@"; }
clip() {
  local name=$1 size=$2
  shift 2
  ff -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 3 "$@" "$name.avi"
}
clip v210 96x8 -c:v v210
clip v210b 96x8 -c:v v210
clip uyvy 64x8 -c:v rawvideo -pix_fmt uyvy422
clip hdyc 64x8 -c:v rawvideo -pix_fmt uyvy422 -vtag HDYC
clip bgra 64x8 -c:v rawvideo -pix_fmt bgra
clip bgra2 64x8 -c:v rawvideo -pix_fmt bgra
clip bgraup 64x8 -c:v rawvideo -pix_fmt bgra -flipped_raw_rgb 1
clip bgrahd 1280x8 -c:v rawvideo -pix_fmt bgra
clip bgrahd2 1280x8 -c:v rawvideo -pix_fmt bgra
clip bgra1440 1440x4 -c:v rawvideo -pix_fmt bgra
clip bgr24 64x8 -c:v rawvideo -pix_fmt bgr24
clip bgr24b 64x8 -c:v rawvideo -pix_fmt bgr24
clip rgb555 64x8 -c:v rawvideo -pix_fmt rgb555le
clip r210 64x8 -c:v r210
ff -f lavfi -i "testsrc2=size=64x8:rate=25" -frames:v 1 -pix_fmt bgr24 still.bmp
ff -f lavfi -i "testsrc2=size=64x8:rate=25" -frames:v 3 -pix_fmt bgr24 -start_number 100 seq%04d.tga
# Targa stills, run-length-encoded and not, with ffmpeg's decodes (top row first).
ff -f lavfi -i "testsrc2=size=64x8:rate=25" -frames:v 1 -pix_fmt bgra still_rle.tga
ff -f lavfi -i "testsrc2=size=64x8:rate=25" -frames:v 1 -pix_fmt bgra -rle 0 still_raw.tga
for n in still_rle still_raw; do ff -i $n.tga -f rawvideo -pix_fmt bgra $n.bgra; done
# Standard definition for a real-time run, with ffmpeg's digest of each stored frame.
ff -f lavfi -i "testsrc2=size=720x486:rate=30000/1001" -frames:v 45 -c:v rawvideo -pix_fmt uyvy422 ntsc.avi
ff -i ntsc.avi -c copy -f framemd5 ntsc.framemd5
# The stored frames as ffmpeg reads them back.
for name in v210 uyvy; do ff -i "$name.avi" -map 0:v -c copy -f rawvideo "$name.raw"; done
# RGB frames as ffmpeg decodes them: top row first, whatever the file's row order.
for name in bgra bgraup; do ff -i "$name.avi" -f rawvideo -pix_fmt bgra "$name.raw"; done
# 64-bit RGB movies (16 bits a channel, no FourCC: the reader takes them as
# "b64a"), top-down and bottom-up, SD and HD wide, with ffmpeg's readings of
# the same 16-bit frames as 32-bit RGB and, at HD, as BT.709 YCbCr (ffmpeg
# cannot read such a movie back: it reads the frames as raw video).
for w in 720 1920; do
  src="-f lavfi -i testsrc2=size=${w}x8:rate=25 -frames:v 3"
  for order in td bu; do
    flip=; [ $order = bu ] && flip="-flipped_raw_rgb 1"
    ffmpeg -nostdin -v fatal -y $src -c:v rawvideo -pix_fmt bgra64le $flip "b64a$w$order.avi"
    python3 "$(dirname "$0")/../../../../scripts/raw-movie.py" "b64a$w$order.avi"
  done
  ff $src -f rawvideo -pix_fmt bgra64le "b64a$w.raw"
  ff -f rawvideo -pix_fmt bgra64le -s "${w}x8" -i "b64a$w.raw" -f rawvideo -pix_fmt bgra "b64a$w.bgra"
done
# ffmpeg's BT.709 reading of the HD frames at 16 bits and 4:4:4: the exact
# conversion to within a hundredth of a level (its levels are
# 16 x 256 + 257 x (8-bit level - 16)).
ff -f rawvideo -pix_fmt bgra64le -s 1920x8 -i b64a1920.raw \
  -vf scale=out_color_matrix=bt709:flags=accurate_rnd+full_chroma_int -f rawvideo -pix_fmt yuv444p16le b64a1920.yuv16
# HD movies in the "ARGB" layout (A R G B bytes, top row first), made by
# ffmpeg from 32-bit RGB frames that stand for what they show.
# argbhdup stores the rows of argbhd2 top row first too, but with a
# positive height, which the layout's rows do not go by.
for n in argbhd argbhd2 argbhdup; do
  pattern=testsrc2; [ $n != argbhd ] && pattern=testsrc
  flip=; [ $n = argbhdup ] && flip="-flipped_raw_rgb 1"
  ff -f lavfi -i "$pattern=size=1280x8:rate=25" -frames:v 3 -f rawvideo -pix_fmt bgra "$n.bgra"
  ff -f rawvideo -pix_fmt bgra -s 1280x8 -r 25 -i "$n.bgra" -c:v rawvideo -pix_fmt argb $flip "$n.avi"
  python3 "$(dirname "$0")/../../../../scripts/raw-movie.py" "$n.avi" --tag ARGB
done
# DV frames ("dvsd"), a layout only the host decodes.
ff -f lavfi -i "testsrc2=size=720x480:rate=30000/1001" -frames:v 2 -c:v dvvideo -pix_fmt yuv411p dv.avi
# 32-bit RGB frames under the FourCC "raw ", a layout no card takes.
cp bgra.avi rawtag.avi
python3 "$(dirname "$0")/../../../../scripts/raw-movie.py" rawtag.avi --tag "raw "
touch done
