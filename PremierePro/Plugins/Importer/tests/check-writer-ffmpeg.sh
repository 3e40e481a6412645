#!/bin/bash
# ffprobe and ffmpeg read the movies importer_writer_test wrote: format,
# codec, size, rate and counts, the stored frames and sound byte for byte
# against what the test handed the writer, and a clean decode.
set -u
dir=$1
if [ ! -f "$dir/writer_three_riffs_512.avi" ]; then
  echo "no written movies in $dir: nothing to check"
  exit 77
fi
rc=0
fail() { echo "FAIL $*"; rc=1; }
probe() { ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of csv=p=0 "$1" | head -1; }
samples() {
  ffprobe -v error -select_streams a -show_entries packet=duration -of csv=p=0 "$1" | awk '{ s += $1 } END { print s + 0 }'
}

# name, expected: frames width height rate sample-rate channels
while read -r name frames width height rate srate channels; do
  f=$dir/$name.avi
  [ "$(ffprobe -v error -show_entries format=format_name -of csv=p=0 "$f")" = avi ] || fail "$name: not avi"
  if [ "$frames" != 0 ]; then
    got=$(probe "$f" v codec_name,codec_tag_string,width,height,r_frame_rate)
    [ "$got" = "v210,v210,$width,$height,$rate" ] || fail "$name: video $got"
    n=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f")
    [ "$n" = "$frames" ] || fail "$name: $n frames, expected $frames"
    ffmpeg -nostdin -v error -i "$f" -map 0:v -c copy -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }' > "$f.got.md5"
    python3 - "$f.video" "$frames" "$f.got.md5" <<'EOF' || fail "$name: stored frames differ"
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
n = int(sys.argv[2])
size = len(data) // n
want = [hashlib.md5(data[i * size:(i + 1) * size]).hexdigest() for i in range(n)]
got = [l.strip() for l in open(sys.argv[3])]
sys.exit(0 if want == got else 1)
EOF
  fi
  if [ "$srate" != 0 ]; then
    got=$(probe "$f" a codec_name,sample_rate,channels)
    [ "$got" = "pcm_s16le,$srate,$channels" ] || fail "$name: sound $got"
    want=$(($(stat -c %s "$f.audio") / (2 * channels)))
    [ "$(samples "$f")" = "$want" ] || fail "$name: $(samples "$f") sample frames, expected $want"
    ffmpeg -nostdin -v error -y -i "$f" -map 0:a -c copy -f s16le "$f.got.audio"
    cmp -s "$f.got.audio" "$f.audio" || fail "$name: stored sound differs"
  fi
  err=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
  [ -z "$err" ] || fail "$name: decode: $err"
  rm -f "$f.got.md5" "$f.got.audio"
  echo "checked $name"
done <<'EOF'
writer_three_riffs_512 4100 96 8 30000/1001 8000 1
writer_three_riffs_4096 4100 96 8 30000/1001 8000 1
writer_video_only 12 100 20 25/1 0 0
writer_sound_only 0 0 0 0 48000 2
EOF
exit $rc
