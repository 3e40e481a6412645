#!/bin/bash
# After the metadata writes of the reader tests, ffmpeg must see the same
# frames and sound in the rewritten movie as in the original.
set -eu
refs=$1 scratch=$2
sums() { ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f framemd5 - | grep -v '^#'; }
if [ ! -f "$scratch/ffmeta.avi" ]; then
  # Only a machine that can run no 32-bit program at all skips the writes.
  [ -n "${VYR_GUEST_UNAVAILABLE:-}" ] && { echo "no rewritten movie: skipped"; exit 77; }
  echo "FAIL: the reader test wrote no rewritten movie"
  exit 1
fi
if ! diff <(sums "$refs/uyvy.avi") <(sums "$scratch/ffmeta.avi"); then
  echo "ffmpeg reads other media after the metadata writes"
  exit 1
fi
echo "ffmpeg reads the same frames and sound"
