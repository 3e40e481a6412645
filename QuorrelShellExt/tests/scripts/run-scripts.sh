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
winpath() { $w winepath -w "$1" 2>/dev/null | tr -d '\r'; }

movie="$work/Script Take.avi"
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12 -c:v rawvideo -pix_fmt uyvy422 \
  "$movie" || { echo "ffmpeg could not make the movie"; exit 1; }
wmovie=$(winpath "$movie")
log=$work/scripts-sim.log
rm -f "$log"
export VYR_SIMMOUNT_LOG
VYR_SIMMOUNT_LOG=$(winpath "$log")

run() { timeout 120 $w cscript.exe //nologo "$(winpath "$here/$1")" "$wmovie" 2>&1 | tr -d '\r' | grep -v '^X connection'; }

got=$(run mount.vbs)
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

got=$(run mount.js)
echo "$got"
want='check 0
mount 0
mount again 80004005
mount with half a byte more 80020005
unmount D 0
mount once more 0'
[ "$got" = "$want" ] || { fail "JScript:"; diff <(echo "$want") <(echo "$got"); }

# Three mounts reached the drivers, each with the movie's own path.
images=$(tr -d '\r' <"$log" | grep -c -F "Image D: \\??\\$wmovie")
[ "$images" = 3 ] || fail "$images open-image requests with the movie's path, not 3"
# The second mount of each script met the limit box, not a dialog.
boxes=$(tr -d '\r' <"$log" | grep -c '^MessageBox Reelgate Mount Error')
[ "$boxes" = 2 ] || fail "$boxes limit boxes, not 2"
exit $bad
