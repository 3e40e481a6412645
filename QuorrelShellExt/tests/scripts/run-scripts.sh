#!/bin/bash
# Wine's own script host as the client: a VBScript and a JScript create the
# class by its ProgID in the registered simulated-driver build and mount,
# check and unmount a movie; their printed results and what reached the
# simulated drivers are compared with what a direct caller gets.
# usage: run-scripts.sh WORK_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
w=/usr/lib/wine/wine64
bad=0
fail() { echo "FAIL: $*"; bad=1; }
# The prefix's drive Z: is the root: no run of winepath, which a loaded
# machine can make fail.
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# Two movies as ffmpeg writes them: 8-bit 4:2:2 without sound, v210 with
# sound (whose stored frames are larger than its header's image size).
movie="$work/Script Take.avi"
movie2="$work/Script Take 2.avi"
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12 -c:v rawvideo -pix_fmt uyvy422 \
  "$movie" &&
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -frames:v 7 -c:v v210 \
    -c:a pcm_s16le -shortest "$movie2" || { echo "ffmpeg could not make the movies"; exit 1; }
log=$work/scripts-sim.log
export VYR_SIMMOUNT_LOG
VYR_SIMMOUNT_LOG=$(winpath "$log")

# What the simulated drivers read from a movie, as ffprobe reads it: frames,
# size, FourCC, the first stored frame's bytes; sound; files under 1 GiB
# from ffmpeg carry no super index.
expected_movie() {
  local v n w h tag size sound
  v=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames,width,height,codec_tag_string \
    -of csv=p=0 "$1")
  IFS=, read -r tag w h n <<<"$v"
  size=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" | head -1)
  sound=$(ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 "$1" | head -1)
  echo "Movie read: $n frames, $w x $h, \"$tag\", $size bytes a frame${sound:+, sound}, no super index"
  echo "Progress $n of $n frames indexed, $n linked"
}
check_log() {
  local want got
  want=$(expected_movie "$1")
  got=$(tr -d '\r' <"$log" | grep -E '^Movie|^Progress' | sort -u | grep -E '^Movie|^Progress ([0-9]+) of \1 frames indexed, \1 linked')
  [ "$got" = "$want" ] || { fail "the drivers' reading of $(basename "$1"):"; diff <(echo "$want") <(echo "$got"); }
  echo "$got"
  # Within each mount the progress only moves forward and ends at the count.
  local wrong
  wrong=$(tr -d '\r' <"$log" | awk '
    function close_mount() { if (n && !(i == c && l == c)) print "mount " n " ended at " last }
    /^Image / { close_mount(); n++; i = -1; l = -1; c = ""; last = "no progress" }
    /^Progress / { if ($2 < i || $7 < l || (c != "" && $4 != c)) print "backwards: " $0
                   i = $2; c = $4; l = $7; last = $0 }
    END { close_mount() }')
  [ -z "$wrong" ] || fail "the progress of $(basename "$1"): $wrong"
}
# Wine's script host says nothing of a script that stops on an error, nor
# of one it cannot start: an empty answer says so with the exit code.
run() {
  local out rc
  out=$(timeout 120 $w cscript.exe //nologo "$(winpath "$here/$1")" "$(winpath "$2")" 2>&1)
  rc=$?
  out=$(tr -d '\r' <<<"$out" | grep -v '^X connection')
  [ -n "$out" ] || out="(no output from $1, exit code $rc)"
  echo "$out"
}

rm -f "$log"
got=$(run mount.vbs "$movie")
echo "$got"
want='create 0
check 0 mounted 0
mount 0 on D
check 0 mounted 1 on D 2 3
check with 40.5 bytes D
mount again 80004005
unmount 0
check 0 mounted 0'
[ "$got" = "$want" ] || { fail "VBScript:"; diff <(echo "$want") <(echo "$got"); }

check_log "$movie"
images=$(tr -d '\r' <"$log" | grep -c -F "Image D: \\??\\$(winpath "$movie")")
boxes=$(tr -d '\r' <"$log" | grep -c '^MessageBox Reelgate Mount Error')

rm -f "$log"
got=$(run mount.js "$movie2")
echo "$got"
want='create 0
check 0
mount 0
mount again 80004005
mount with half a byte more 80020005
unmount D 0
mount once more 0'
[ "$got" = "$want" ] || { fail "JScript:"; diff <(echo "$want") <(echo "$got"); }

check_log "$movie2"
# Three mounts reached the drivers, each with the movie's own path.
images=$((images + $(tr -d '\r' <"$log" | grep -c -F "Image D: \\??\\$(winpath "$movie2")")))
[ "$images" = 3 ] || fail "$images open-image requests with the movies' paths, not 3"
# The second mount of each script met the limit box, not a dialog.
boxes=$((boxes + $(tr -d '\r' <"$log" | grep -c '^MessageBox Reelgate Mount Error')))
[ "$boxes" = 2 ] || fail "$boxes limit boxes, not 2"

# One variable as the path and an [in,out] argument, with freed strings
# filled by Wine's heap checks: a path read after its string went reaches
# the drivers as garbage.
rm -f "$log"
cp "$movie" "$work/77"
got=$(cd "$work" && WINEDEBUG=-all,warn+heap run same-variable.vbs "$work/77")
echo "$got"
want='mount 0 on D
unmount 0
mount 0 on D
check 0 mounted 1 on D
check 0 mounted 1
check through a sub 0 mounted 1 on D
unmount 0'
[ "$got" = "$want" ] || { fail "VBScript, one variable as path and result:"; diff <(echo "$want") <(echo "$got"); }
paths=$(tr -d '\r' <"$log" | grep '^Image ')
[ "$paths" = "$(printf 'Image D: \\??\\77\nImage D: \\??\\77')" ] || fail "the drivers were given: $paths"
exit $bad
