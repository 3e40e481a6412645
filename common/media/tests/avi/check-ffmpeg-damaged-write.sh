#!/bin/bash
# After metadata writes into movies whose list sizes run over their frames,
# ffmpeg must read the same frames as before the write, and some at all.
set -eu
scratch=$1
sums() { ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f framemd5 - | grep -v '^#'; }
for m in meta_over_movi_junk meta_over_movi_items; do
  if [ ! -f "$scratch/$m.avi" ]; then
    [ -n "${VYR_GUEST_UNAVAILABLE:-}" ] && { echo "no rewritten movie: skipped"; exit 77; }
    echo "FAIL: the damaged-movie test wrote no $m.avi"
    exit 1
  fi
  before=$(sums "$scratch/${m}_before.avi")
  [ -n "$before" ] || { echo "FAIL: ffmpeg reads no frames of ${m}_before.avi"; exit 1; }
  if [ "$before" != "$(sums "$scratch/$m.avi")" ]; then
    echo "FAIL: ffmpeg reads other frames in $m.avi after the metadata write"
    exit 1
  fi
  echo "$m: ffmpeg reads the same $(echo "$before" | wc -l) frames"
done
# A legacy index of file positions that both of its readings find frames
# with: ffmpeg reads the frames that the damaged-movie test reads.
m=idx1_positions_three_strides
if [ ! -f "$scratch/$m.avi" ]; then
  echo "FAIL: the damaged-movie test wrote no $m.avi"
  exit 1
fi
if ! ffmpeg -nostdin -v error -i "$scratch/$m.avi" -map 0:v -c copy -f rawvideo - | cmp -s - "$scratch/$m.video"; then
  echo "FAIL: ffmpeg reads other frames of $m.avi than the reader"
  exit 1
fi
echo "$m: ffmpeg reads the 12 frames the reader reads"
