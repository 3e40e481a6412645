#!/bin/bash
# ffmpeg and ffprobe read the trimmed movies: container, codecs, sizes, rates,
# frame and sample counts, the very frames and sound of the kept range, and
# no complaint while decoding.
set -eu
refs=$1 scratch=$2
[ -f "$scratch/t_both.avi" ] || { echo "no trimmed movies: skipped"; exit 77; }
fail() { echo "$*"; exit 1; }
probe() { ffprobe -v error -select_streams "$2" -count_frames -show_entries "stream=$3" -of csv=p=0 "$1"; }
md5s() { ffmpeg -nostdin -v error -i "$1" -map 0:v -c copy -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'; }
pcm() { ffmpeg -nostdin -v error -i "$1" -map 0:a "${@:2}" -f s16le - | md5sum; }

# name, source, first frame, frames, video (1/0), sound (1/0), frame rate, sound rate, channels
while read -r name src first n v s rate srate ch; do
  f=$scratch/$name
  [ "$(ffprobe -v error -show_entries format=format_name -of csv=p=0 "$f")" = avi ] || fail "$name: not an AVI"
  err=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1) || true
  [ -z "$err" ] || fail "$name: ffmpeg says: $err"
  if [ "$v" = 1 ]; then
    want=$(probe "$refs/$src" v:0 codec_name,codec_tag_string,width,height | head -1)
    got=$(probe "$f" v:0 codec_name,codec_tag_string,width,height | head -1)
    [ "$want" = "$got" ] || fail "$name: video $got, source $want"
    [ "$(probe "$f" v:0 r_frame_rate)" = "$rate" ] || fail "$name: rate $(probe "$f" v:0 r_frame_rate)"
    [ "$(probe "$f" v:0 nb_read_frames)" = "$n" ] || fail "$name: $(probe "$f" v:0 nb_read_frames) frames"
    diff <(md5s "$f") <(md5s "$refs/$src" | sed -n "$((first + 1)),$((first + n))p") >/dev/null ||
      fail "$name: other frames than the source's $first to $((first + n - 1))"
  else
    [ -z "$(probe "$f" v stream_index)" ] || fail "$name: a video stream"
  fi
  if [ "$s" = 1 ]; then
    [ "$(probe "$f" a:0 codec_name,sample_rate,channels)" = "pcm_s16le,$srate,$ch" ] || fail "$name: sound"
    samples=$(ffmpeg -nostdin -v error -i "$f" -map 0:a -f s16le - | wc -c)
    samples=$((samples / 2 / ch))
    start=$((first * srate / ${rate%/*} * ${rate#*/}))
    [ "$(pcm "$f")" = "$(pcm "$refs/$src" -af "atrim=start_sample=$start:end_sample=$((start + samples))")" ] ||
      fail "$name: other sound than the source's from $start"
    echo "$name: $samples sample frames"
  fi
  echo "$name: as expected"
done <<'LIST'
t_both.avi pic_v210.avi 2 5 1 1 25/1 48000 2
t_video.avi pic_v210.avi 2 5 1 0 25/1 48000 2
t_sound.avi pic_v210.avi 2 5 0 1 25/1 48000 2
t_ntsc.avi ntsc.avi 1 2 1 0 30000/1001 48000 2
t_long.avi trim_long.avi 1 4099 1 1 25/1 8000 1
t_4096.avi pic_v210.avi 2 5 1 1 25/1 48000 2
LIST
# The long trim spans three RIFF segments.
[ "$(grep -c AVIX <(strings "$scratch/t_long.avi" | grep -o AVIX))" -ge 2 ] || fail "t_long.avi: fewer than three segments"
echo "ffmpeg reads every trimmed movie as the kept range of its source"
