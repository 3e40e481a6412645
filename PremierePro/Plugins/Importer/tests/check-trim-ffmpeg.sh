#!/bin/bash
# ffprobe and ffmpeg read the movies importer_trim_test cut: format, codec,
# size, rate, counts, the stored frames against the source's frames of the
# kept range, the sound against the source's slice, and a clean decode; and
# what the failed trims left.
set -u
refs=$1
dir=$2
list=$dir/expected.txt
if [ ! -s "$list" ]; then
  echo "no trimmed movies listed in $list: nothing to check"
  exit 77
fi
rc=0
fail() { echo "FAIL $*"; rc=1; }
while read -r name source first frames firstSample samples rate; do
  f=$dir/$name
  src=$refs/$source
  # One reading of the container and its streams, packets counted.
  info=$(ffprobe -v error -count_packets -show_entries format=format_name:stream=codec_type,codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_packets,channels -of compact=p=0:nk=0 "$f")
  grep -q '^format_name=avi$' <<<"$info" || fail "$name: not avi"
  v=$(grep 'codec_type=video' <<<"$info" || true)
  a=$(grep 'codec_type=audio' <<<"$info" || true)
  if [ "$frames" != 0 ]; then
    want=$(ffprobe -v error -select_streams v -show_entries stream=codec_name,codec_tag_string,width,height -of compact=p=0:nk=0 "$src")
    got=$(sed -E 's/\|?(codec_type|r_frame_rate|nb_read_packets|channels)=[^|]*//g; s/^\|//' <<<"$v")
    [ "$got" = "$want" ] || fail "$name: video $got, expected $want"
    grep -q "r_frame_rate=$rate|" <<<"$v|" || fail "$name: rate $v, expected $rate"
    grep -q "nb_read_packets=$frames|" <<<"$v|" || fail "$name: $v, expected $frames frames"
    ffmpeg -nostdin -v error -i "$f" -map 0:v -c copy -f framemd5 - | grep -v '^#' |
      awk -F, '{ gsub(/ /, "", $6); print $6 }' > "$f.md5"
    sed -n "$((first + 1)),$((first + frames))p" "${src%.avi}.md5" | cmp -s - "$f.md5" ||
      fail "$name: stored frames are not the source's $first to $((first + frames - 1))"
    rm -f "$f.md5"
  else
    [ -z "$v" ] || fail "$name: has video"
  fi
  if [ "$samples" != 0 ]; then
    grep -q 'codec_name=pcm_s16le' <<<"$a" || fail "$name: sound is not pcm_s16le"
    block=$(($(sed -E 's/.*channels=([0-9]+).*/\1/' <<<"$a") * 2))
    ffmpeg -nostdin -v error -y -i "$f" -map 0:a -c copy -f s16le "$f.audio"
    [ "$(($(stat -c %s "$f.audio") / block))" = "$samples" ] || fail "$name: $(($(stat -c %s "$f.audio") / block)) sample frames, expected $samples"
    tail -c +$((firstSample * block + 1)) "${src%.avi}.audio" | head -c $((samples * block)) | cmp -s - "$f.audio" ||
      fail "$name: sound is not the source's from sample frame $firstSample"
    rm -f "$f.audio"
  else
    [ -z "$a" ] || fail "$name: has sound"
  fi
  err=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
  [ -z "$err" ] || fail "$name: decode: $err"
  echo "checked $name"
done < "$list"
# A failed trim leaves no file, or one ffprobe reads cleanly to its end.
failed=$dir/failed.txt
if [ -f "$failed" ]; then
  while read -r name; do
    f=$dir/$name
    if [ -e "$f" ]; then
      # The frames its headers claim against the frames ffprobe finds.
      got=$(ffprobe -v warning -count_frames -select_streams v -show_entries stream=nb_frames,nb_read_frames \
        -of csv=p=0 "$f" 2>&1)
      claimed=${got%%,*}
      [[ "$got" =~ ^[0-9]+,[0-9]+$ ]] && [ "$claimed" = "${got#*,}" ] ||
        fail "$name: a failed trim left a damaged file: $got"
    fi
    [ -e "$f" ] && echo "checked failed $name (a whole movie)" || echo "checked failed $name (no file)"
  done < "$failed"
fi
exit $rc
