#!/bin/bash
# The command-line host trims, and a trim onto the movie itself is refused
# with the movie unchanged; the movies it writes, listed with the range
# asked, are then read by ffmpeg (importer_vyrhost_trim_ffmpeg).
set -eu
bin=$1 refs=$2 out=$3
case "$bin" in *i686*) /usr/lib/wine/wine --version >/dev/null 2>&1 || { echo "no 32-bit programs here: skipped"; exit 77; } ;; esac
rm -rf "$out"
mkdir -p "$out"
run() { "$VYR_SOURCE_DIR/scripts/wine-run.sh" "$bin/vyrhost.exe" "$@"; }
win() { echo "Z:${1//\//\\}"; }
run import-trim "$(win "$refs/trim_ntsc.avi")" 10 20 "$(win "$out/both.avi")" >/dev/null
run import-trim "$(win "$refs/trim_ntsc.avi")" 10 20 "$(win "$out/sound.avi")" sound >/dev/null
run import-trim "$(win "$refs/trim_long.avi")" 100 300 "$(win "$out/video.avi")" video >/dev/null
cat > "$out/expected.txt" <<LIST
both.avi trim_ntsc.avi 10 20 16016 32032 30000/1001
sound.avi trim_ntsc.avi 0 0 16016 32032 -
video.avi trim_long.avi 100 300 0 0 25/1
LIST
before=$(md5sum < "$refs/trim_ntsc.avi")
if run import-trim "$(win "$refs/trim_ntsc.avi")" 0 5 "$(win "$refs/trim_ntsc.avi")" 2>/dev/null; then
  echo "FAIL a trim onto its own source was not refused"
  exit 1
fi
[ "$(md5sum < "$refs/trim_ntsc.avi")" = "$before" ] || { echo "FAIL the source changed"; exit 1; }
echo "vyrhost wrote its trims and refused the trim onto its source"
