#!/bin/bash
# Makes the movies the importer tests read, and ffmpeg's own readings of
# them: decoded frames in the host's layouts, stored frames and sound.
set -eu
out=$1
[ -f "$out/done" ] && [ "$out/done" -nt "$0" ] && exit 0
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }

# The picture: four flat blocks (top and bottom differ), a white 16x16
# marker in the top-left corner and a bottom-right patch whose grey level
# follows the frame number, so that frames differ.
python3 - <<'PY'
W, H = 96, 64
blocks = {(0, 0): (180, 60, 50), (1, 0): (50, 150, 70), (0, 1): (60, 70, 170), (1, 1): (190, 180, 60)}
with open("pic.rgb24", "wb") as f:
    for n in range(10):
        for y in range(H):
            row = bytearray()
            for x in range(W):
                c = blocks[(x * 2 // W, y * 2 // H)]
                if x < 16 and y < 16:
                    c = (210, 210, 210)
                if x >= W - 16 and y >= H - 16:
                    c = (20 + 20 * n,) * 3
                row += bytes(c)
            f.write(row)
PY
pic="-f rawvideo -pix_fmt rgb24 -s 96x64 -r 25 -i pic.rgb24"
sound="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.4"
movie() {
  local name=$1
  shift
  ff $pic $sound -af asetnsamples=300 -c:a pcm_s16le -ac 2 "$@" -shortest "$name.avi"
  # ffmpeg's decoding of frame 3 (rows top first) and every stored frame.
  ff -i "$name.avi" -vf "select=eq(n\,3)" -frames:v 1 -f rawvideo -pix_fmt bgra "$name.f3.bgra"
  ff -i "$name.avi" -vf "select=eq(n\,3)" -frames:v 1 -f rawvideo -pix_fmt uyvy422 "$name.f3.uyvy"
  ff -i "$name.avi" -vf "select=eq(n\,3)" -frames:v 1 -f rawvideo -pix_fmt bgra64le "$name.f3.bgra64"
  ff -i "$name.avi" -map 0:v -c copy -f rawvideo "$name.video"
}
movie pic_v210 -c:v v210
movie pic_r210 -c:v r210
movie pic_uyvy -c:v rawvideo -pix_fmt uyvy422
movie pic_hdyc -c:v rawvideo -pix_fmt uyvy422 -vtag HDYC
movie pic_bgra_td -c:v rawvideo -pix_fmt bgra
movie pic_bgra_bu -c:v rawvideo -pix_fmt bgra -flipped_raw_rgb 1
movie pic_bgr24_td -c:v rawvideo -pix_fmt bgr24
# Scaled readings: 1/4 and 1/2 size, nearest neighbour like GDI's COLORONCOLOR.
for n in pic_v210 pic_bgra_td; do
  ff -i "$n.avi" -vf "select=eq(n\,3),scale=24:16:flags=neighbor" -frames:v 1 -f rawvideo -pix_fmt bgra "$n.f3.24x16.bgra"
  ff -i "$n.avi" -vf "select=eq(n\,3),scale=48:32:flags=neighbor" -frames:v 1 -f rawvideo -pix_fmt uyvy422 "$n.f3.48x32.uyvy"
done
ff -i pic_v210.avi -map 0:a -c copy -f s16le pic_v210.audio
ff -i pic_v210.avi -map 0:a -af atrim=start_sample=1000:end_sample=6000 -c:a pcm_s16le -f s16le pic_v210.1000-6000.audio

# "b64a" frames of the same picture: ffmpeg's 16-bit BGRA raw video (B G R
# A little-endian words, top-down with a negative height) tagged "b64a",
# and the same with a positive height and its rows turned bottom-up (ffmpeg
# only changes the sign there). ffmpeg cannot read these back: the readings
# of pic_bgra_td, made from the same picture, stand for them.
tag_b64a() { python3 "$(dirname "$0")/../../../../scripts/raw-movie.py" "$1" --tag b64a; }
for order in td bu; do
  flip=; [ $order = bu ] && flip="-flipped_raw_rgb 1"
  ffmpeg -nostdin -v fatal -y $pic $sound -af asetnsamples=300 -c:a pcm_s16le -ac 2 -c:v rawvideo -pix_fmt bgra64le \
    $flip -shortest pic_b64a_$order.avi
  tag_b64a pic_b64a_$order.avi
done
# A picture 1280 wide, where the 4:2:2 layouts carry BT.709 values, with
# ffmpeg's readings through that matrix.
ff -f rawvideo -pix_fmt rgb24 -s 96x64 -r 25 -i pic.rgb24 -vf scale=1280x720:flags=neighbor -frames:v 4 \
  -c:v rawvideo -pix_fmt bgra hd_bgra_td.avi
ff -i hd_bgra_td.avi -vf scale=out_color_matrix=bt709 -c:v v210 hd_v210.avi
ff -i hd_bgra_td.avi -vf scale=out_color_matrix=bt709 -c:v rawvideo -pix_fmt uyvy422 -vtag HDYC hd_hdyc.avi
for n in hd_v210 hd_hdyc; do
  ff -i $n.avi -vf "select=eq(n\,3),scale=in_color_matrix=bt709" -frames:v 1 -f rawvideo -pix_fmt bgra $n.f3.bgra
done
ff -i hd_bgra_td.avi -vf "select=eq(n\,3),scale=out_color_matrix=bt709" -frames:v 1 -f rawvideo -pix_fmt uyvy422 \
  hd_bgra_td.f3.uyvy
ff -i hd_bgra_td.avi -vf "select=eq(n\,3)" -frames:v 1 -f rawvideo -pix_fmt bgra hd_bgra_td.f3.bgra
# A tall top-down movie, each frame larger than an HD frame.
ff -f lavfi -i testsrc2=size=1200x2000:rate=25 -frames:v 2 -c:v rawvideo -pix_fmt bgra tall_bgra_td.avi
ff -i tall_bgra_td.avi -frames:v 1 -f rawvideo -pix_fmt bgra tall_bgra_td.f0.bgra

# The acceptance table.
small="-f lavfi -i testsrc2=size=64x32:rate=25 -t 0.2"
ff $small -c:v rawvideo -pix_fmt rgb555le rgb555.avi
ff $small $sound -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_u8 -shortest sound_u8.avi
ff $small $sound -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s24le -shortest sound_s24.avi
# Six channels: ffmpeg stores them with the extensible header (subformat
# PCM for the integer samples, IEEE float for pcm_f32le).
six="-af asetnsamples=300,pan=5.1|c0=c0|c1=-1*c0|c2=0.5*c0|c3=-0.5*c0|c4=0.25*c0|c5=-0.25*c0"
ff $small $sound $six -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s16le -shortest sound_6ch.avi
ff -i sound_6ch.avi -map 0:a -c copy -f s16le sound_6ch.audio
ff $small $sound $six -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s24le -shortest sound_s24_6ch.avi
ff $small $sound $six -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_f32le -shortest sound_f32_6ch.avi
ff -f lavfi -i testsrc2=size=720x486:rate=30000/1001 -t 0.1 -c:v rawvideo -pix_fmt uyvy422 ntsc.avi
ff -i ntsc.avi -map 0:v -c copy -f rawvideo ntsc.video
ff -f lavfi -i testsrc2=size=720x576:rate=25 -t 0.08 -c:v rawvideo -pix_fmt uyvy422 pal.avi
ff -f lavfi -i testsrc2=size=1920x1080:rate=30000/1001 -frames:v 1 -c:v v210 hd_still.avi
ff -f lavfi -i testsrc2=size=999x4:rate=25 -t 0.08 -c:v v210 w999.avi
ff -f lavfi -i testsrc2=size=1000x4:rate=25 -t 0.08 -c:v v210 w1000.avi
ff -f lavfi -i testsrc2=size=1000x4:rate=25 -t 0.08 -c:v rawvideo -pix_fmt uyvy422 w1000_uyvy.avi
# Rows alternately white and black, to see which rows the scaling uses.
python3 -c "
import sys
row = lambda v: bytes([v]) * (720 * 3)
sys.stdout.buffer.write(b''.join(row(235 if y % 2 == 0 else 16) for y in range(486)))
" > lines.rgb24
ff -f rawvideo -pix_fmt rgb24 -s 720x486 -r 25 -i lines.rgb24 -frames:v 1 -c:v rawvideo -pix_fmt uyvy422 lines.avi
# Each row carries its number (red: the low 8 bits, green: the rest times
# 64), to see which source row each scaled row came from.
python3 -c "
import sys
row = lambda y: bytes([y & 255, (y >> 8) * 64, 128]) * 720
sys.stdout.buffer.write(b''.join(row(y) for y in range(486)))
" > rows.rgb24
ff -f rawvideo -pix_fmt rgb24 -s 720x486 -r 25 -i rows.rgb24 -frames:v 1 -c:v rawvideo -pix_fmt bgr24 rows.avi
# The trim's sources, with ffmpeg's stored frames (one md5 a frame) and sound.
trim_movie() {
  local name=$1 rate=$2 seconds=$3 srate=$4 channels=$5 sound=${6:-}
  ff -f lavfi -i "testsrc2=size=96x8:rate=$rate" -f lavfi -i "sine=frequency=440:sample_rate=$srate$sound" \
    -t "$seconds" -c:v v210 -c:a pcm_s16le -ac "$channels" "$name.avi"
  ff -i "$name.avi" -map 0:v -c copy -f framemd5 - | grep -v '^#' | awk -F, '{ gsub(/ /, "", $6); print $6 }' > "$name.md5"
  ff -i "$name.avi" -map 0:a -c copy -f s16le "$name.audio"
}
# 60 frames at 30000/1001 with 96,096 sample frames of 48 kHz stereo.
trim_movie trim_ntsc 30000/1001 2.002 48000 2
# The same with sound that stops 1.9 s in (91,200 sample frames).
trim_movie trim_short_sound 30000/1001 2.002 48000 2 :duration=1.9
# 4200 frames at 25 with 8 kHz mono: 4100 of them make three RIFFs.
trim_movie trim_long 25 168 8000 1
# 10 frames at 25 with six channels, in the extensible header.
trim_movie trim_6ch 25 0.4 48000 6
touch done
