#!/bin/bash
# After the importer's metadata writes, ffmpeg must read the same frames and
# sound from the rewritten movies as from the original.
set -eu
refs=$1 scratch=$2
sums() { ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f framemd5 - | grep -v '^#'; }
[ -f "$scratch/meta_append.avi" ] || { echo "no rewritten movie: skipped"; exit 77; }
for m in meta_append meta_inplace; do
  if ! diff <(sums "$refs/pic_uyvy.avi") <(sums "$scratch/$m.avi"); then
    echo "ffmpeg reads other media in $m.avi after the metadata writes"
    exit 1
  fi
  # ffmpeg sees the texts as the movie's own chunks, not as media.
  ffmpeg -nostdin -v error -i "$scratch/$m.avi" -f null - 2>&1 | { ! grep .; }
done
# Rewritten while the importer and the player read it on other threads.
if [ -f "$scratch/meta_threads.avi" ]; then
  if ! diff <(sums "$refs/ntsc.avi") <(sums "$scratch/meta_threads.avi"); then
    echo "ffmpeg reads other frames in meta_threads.avi after the writes made during reads"
    exit 1
  fi
  ffmpeg -nostdin -v error -i "$scratch/meta_threads.avi" -f null - 2>&1 | { ! grep .; }
fi
echo "ffmpeg reads the same frames and sound from the rewritten movies"
