#!/bin/bash
# The command-line host imports as the host does: the frames and sound it
# writes are what ffmpeg reads from the same movie.
set -eu
bin=$1 refs=$2 out=$3
case "$bin" in *i686*) /usr/lib/wine/wine --version >/dev/null 2>&1 || { echo "no 32-bit programs here: skipped"; exit 77; } ;; esac
mkdir -p "$out"
run() { "$VYR_SOURCE_DIR/scripts/wine-run.sh" "$bin/vyrhost.exe" "$@"; }
win() { echo "Z:${1//\//\\}"; }
movie=$(win "$refs/pic_v210.avi")
run import-describe "$movie" > "$out/describe.txt"
grep -q 'size 96 x 64, depth 32, codec "v210"' "$out/describe.txt"
grep -q "Video format is 'v210' 422 10-bit ITU-R 601" "$out/describe.txt"
# Frame 3 in the stored layout is the stored frame.
run import-frame "$movie" 3 v210 full "$(win "$out/f3.v210")" >/dev/null
dd if="$refs/pic_v210.video" of="$out/f3.ref" bs=16384 skip=3 count=1 status=none
cmp "$out/f3.v210" "$out/f3.ref"
# Sound 1000 to 6000 is ffmpeg's atrim slice.
run import-sound "$movie" 1000 5000 "$(win "$out/s.pcm")" >/dev/null
cmp "$out/s.pcm" "$refs/pic_v210.1000-6000.audio"
# A thumbnail has the asked size.
run import-frame "$movie" 0 bgra 24x16 "$(win "$out/t.bgra")" >/dev/null
[ "$(stat -c %s "$out/t.bgra")" = $((24 * 4 * 16)) ]
echo "vyrhost's frames and sound match ffmpeg's"
