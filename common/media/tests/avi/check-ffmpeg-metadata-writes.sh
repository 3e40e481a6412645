#!/bin/bash
# After each sequence of metadata writes, ffmpeg must read the same frames
# and sound from the movie as before the first write.
set -eu
scratch=$1
sums() { ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f framemd5 - | grep -v '^#'; }
shopt -s nullglob
befores=("$scratch"/seq_*_before.avi)
if [ ${#befores[@]} -eq 0 ]; then
  [ -n "${VYR_GUEST_UNAVAILABLE:-}" ] && { echo "no rewritten movie: skipped"; exit 77; }
  echo "FAIL: the metadata test wrote no movies"
  exit 1
fi
for b in "${befores[@]}"; do
  m=${b%_before.avi}.avi
  before=$(sums "$b")
  [ -n "$before" ] || { echo "FAIL: ffmpeg reads nothing of $(basename "$b")"; exit 1; }
  if [ "$before" != "$(sums "$m")" ]; then
    echo "FAIL: ffmpeg reads other media in $(basename "$m") after the metadata writes"
    exit 1
  fi
  echo "$(basename "$m"): ffmpeg reads the same $(echo "$before" | wc -l) packets"
done
