#!/bin/bash
# Makes the still, sequence and movie reference files the reader tests read,
# with ffmpeg's own decodes and ffprobe's counts beside them.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
src() { echo "testsrc2=size=$1:rate=${2:-25}"; }

# Targa: ffmpeg writes RLE, top-left origin and a footer by default.
ff -f lavfi -i "$(src 64x48)" -frames:v 1 -pix_fmt bgr24 tga24_rle.tga
ff -f lavfi -i "$(src 64x48)" -frames:v 1 -pix_fmt bgra tga32_rle.tga
ff -f lavfi -i "$(src 64x48)" -frames:v 1 -pix_fmt bgr24 -rle 0 tga24_raw.tga
ff -f lavfi -i "$(src 64x48)" -frames:v 1 -pix_fmt bgra -rle 0 tga32_raw.tga
# Bottom-left origin: clear bit 5 of the image descriptor (byte 17).
for f in tga32_raw tga24_rle; do
  cp $f.tga ${f}_bl.tga
  printf "\\x$(printf %02x $(( $(od -An -tu1 -j17 -N1 $f.tga) & ~0x20 )))" |
    dd of=${f}_bl.tga bs=1 seek=17 conv=notrunc status=none
done
# No footer: the pixel data runs to the end of the file.
head -c -26 tga24_rle.tga > tga24_rle_nofooter.tga
head -c -26 tga32_raw.tga > tga32_raw_nofooter.tga

# BMP: 24-bit at a width whose rows need padding, and the same with
# biSizeImage 0; 32-bit.
ff -f lavfi -i "$(src 34x20)" -frames:v 1 -pix_fmt bgr24 bmp24.bmp
cp bmp24.bmp bmp24_size0.bmp
printf '\0\0\0\0' | dd of=bmp24_size0.bmp bs=1 seek=34 conv=notrunc status=none
ff -f lavfi -i "$(src 34x20)" -frames:v 1 -pix_fmt bgra bmp32.bmp

# ffmpeg's own decodes, top row first.
for f in tga24_rle tga24_raw tga24_rle_bl tga24_rle_nofooter bmp24 bmp24_size0 \
         tga32_rle tga32_raw tga32_raw_bl tga32_raw_nofooter bmp32; do
  ext=tga; case $f in bmp*) ext=bmp;; esac
  pix=bgr24; out=bgr; case $f in *32*) pix=bgra; out=bgra;; esac
  ff -i $f.$ext -f rawvideo -pix_fmt $pix $f.$out
done

# Numbered sequences: seq98, seq99, seq100 and clip0009, clip0010.
mkdir -p seq clip
ff -f lavfi -i "$(src 32x16)" -frames:v 3 -pix_fmt bgr24 -f image2 -start_number 98 seq/seq%02d.tga
ff -f lavfi -i "$(src 32x16)" -frames:v 3 -pix_fmt bgr24 -f rawvideo seq/seq.bgr
ff -f lavfi -i "$(src 34x20)" -frames:v 2 -pix_fmt bgr24 -f image2 -start_number 9 clip/clip%04d.bmp

# QuickTime movies; each with its stored samples and ffprobe's reading.
mov() {
  name=$1; size=$2; rate=$3; frames=$4; shift 4
  ff -f lavfi -i "$(src $size $rate)" -frames:v $frames "$@" $name.mov
  ff -i $name.mov -map 0:v -c copy -f rawvideo $name.samples
  ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=nb_read_frames,duration_ts,time_base,width,height \
    -of default=nw=1 $name.mov > $name.probe
}
mov mov_v210 64x20 25 3 -c:v v210
mov mov_r210 40x20 25 3 -c:v r210
mov mov_2vuy 48x16 25 3 -c:v rawvideo -pix_fmt uyvy422
mov mov_raw32 48x16 25 3 -c:v rawvideo -pix_fmt argb
mov mov_raw24 48x16 25 3 -c:v rawvideo -pix_fmt rgb24
mov mov_raw16 48x16 25 3 -c:v rawvideo -pix_fmt rgb555be
mov mov_bgra 48x16 25 3 -c:v rawvideo -pix_fmt bgra
mov mov_15fps 48x16 15 4 -c:v rawvideo -pix_fmt uyvy422
mov mov_single 48x16 25 1 -c:v rawvideo -pix_fmt uyvy422
mov mov_big 320x240 25 5 -c:v v210
if ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264; then
  mov mov_avc1 48x16 25 3 -c:v libx264 -pix_fmt yuv420p
else
  mov mov_avc1 48x16 25 3 -c:v mpeg4
fi
echo done > stamp
