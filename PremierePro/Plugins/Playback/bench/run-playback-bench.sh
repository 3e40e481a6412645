#!/bin/bash
# Runs playback_bench over its matrix: 1080p59.94 and 1080i29.97 v210, a cut
# and a cross dissolve, the simulated card at 1x, 2x and 4x; three rounds.
# Usage: run-playback-bench.sh <build dir (build/x86_64)> [movie dir] [seconds]
set -eu
tree=$(cd "$1" && pwd)
movies=${2:-$tree/bench-movies}
seconds=${3:-4}
export WINEPREFIX=${WINEPREFIX:-$(dirname "$tree")/wineprefix} WINEDEBUG=-all
"$(dirname "$0")/../../../../card/tests/make-card-devices.sh"
mkdir -p "$movies"
ff() { ffmpeg -nostdin -v error -y "$@"; }
for rate in 60000/1001 30000/1001; do
  n=${rate%/*}
  [ -f "$movies/a$n.avi" ] || ff -f lavfi -i "testsrc2=size=1920x1080:rate=$rate" -frames:v 60 -c:v v210 "$movies/a$n.avi"
  [ -f "$movies/b$n.avi" ] || ff -f lavfi -i "mandelbrot=size=1920x1080:rate=$rate" -frames:v 60 -c:v v210 "$movies/b$n.avi"
done
cd "$movies"
for round in 1 2 3; do
  echo "== round $round, $(uptime)"
  for rate in 60000/1001 30000/1001; do
    n=${rate%/*}
    for layout in cut dissolve; do
      for speed in 1 2 4; do
        /usr/lib/wine/wine64 "$tree/bin/playback_bench.exe" "a$n.avi" "b$n.avi" $layout $n 1001 $speed "$seconds"
      done
    done
  done
done
