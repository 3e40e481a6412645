#!/bin/bash
# Frames for the preview's colour tests and ffmpeg's own conversion of each
# to full-range BGRA, the matrix chosen by width as the preview does.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
# name, size, bars source, matrix, codec options
frame() {
  local name=$1 size=$2 source=$3 matrix=$4
  shift 4
  ff -f lavfi -i "$source=size=$size:rate=25" -frames:v 1 "$@" "$name.avi"
  ff -i "$name.avi" -map 0:v -c copy -f rawvideo "$name.raw"
  ff -i "$name.avi" -vf "scale=in_color_matrix=$matrix:in_range=tv:out_range=pc,format=bgra" \
    -f rawvideo "$name.bgra"
}
frame sd_uyvy 720x486 smptebars bt601 -c:v rawvideo -pix_fmt uyvy422
frame hd_v210 1920x1080 smptehdbars bt709 -c:v v210
