#!/bin/bash
# The main road end to end, as a user would take it: media made by ffmpeg,
# a movie imported through VYRImporter.prm, a timeline played through
# VYRPlayer.prm on the simulated card, a trim into a new OpenDML movie, and
# Reelstarter making and mounting movies through rgmount on the simulated
# mount drivers. What a user would look at lands in build/demo.
# usage: demo.sh [BUILD]   (VYR_DEMO_SMALL=1: reduced sizes, for the test)
set -u -o pipefail
if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:-build}" && pwd)
  # The windows need a display: our own, unless the caller's is to be used.
  if [ -n "${VYR_DEMO_USE_DISPLAY:-}" ] && [ -n "${DISPLAY:-}" ]; then exec "$0" --inner "$build"; fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$build"
fi
build=$2
src=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$build/wineprefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
run=$src/scripts/wine-run.sh
wine64=/usr/lib/wine/wine64
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
out=${VYR_DEMO_OUT:-$build/demo}
mkdir -p "$out/media"
bad=0
step() { echo; [ -z "${stepname:-}" ] || echo "($stepname took $((SECONDS - stepstart)) s)"; stepname=${1%%.*}; stepstart=$SECONDS; echo "== $*"; }
fail() { echo "FAILED: $*"; bad=1; }
ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }

if [ "${VYR_DEMO_SMALL:-0}" = 1 ]; then
  w=1280 h=720 rate=25 part=12 thumb=160x90
else
  w=1920 h=1080 rate=25 part=40 thumb=320x180
fi
frames=$((2 * part))

# Which build of the plug-ins the host stand-in loads.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  tree=i686
  why="this machine runs 32-bit code: the shipped 32-bit VYRPlayer.prm and VYRImporter.prm"
else
  tree=x86_64
  why="this machine's kernel runs no 32-bit code, and under the 32-bit emulator (qemu, 8 to 45 times slower) real-time playback cannot keep up: the 64-bit build of the same sources (the shipped 32-bit modules are built in $build/i686/bin)"
fi
bin=$build/$tree/bin
bin64=$build/x86_64/bin
host=$bin/vyrhost.exe
echo "plug-ins: $why"
"$src/scripts/wine-prefix.sh" || exit 1
(cd "$src" && ./card/tests/make-card-devices.sh) || exit 1

step "1. media (ffmpeg test patterns with sound, and the template)"
a=$out/media/clip-a-v210.avi
b=$out/media/clip-b-v210.avi
u=$out/media/bars-uyvy.avi
tag="$w-$h-$rate-$frames"
if [ "$(cat "$out/media/.made" 2>/dev/null)" != "$tag" ]; then
  ff -f lavfi -i "testsrc2=size=${w}x$h:rate=$rate" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -frames:v $frames -t $((frames / rate + 1)) -ac 2 -c:v v210 -c:a pcm_s16le -shortest "$a" &&
  ff -f lavfi -i "smptehdbars=size=${w}x$h:rate=$rate" -f lavfi -i "sine=frequency=660:sample_rate=48000" \
    -frames:v $frames -ac 2 -c:v v210 -c:a pcm_s16le -shortest "$b" &&
  ff -f lavfi -i "testsrc=size=${w}x$h:rate=$rate" -f lavfi -i "sine=frequency=880:sample_rate=48000" \
    -frames:v $frames -ac 2 -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s16le -shortest "$u" &&
  echo "$tag" >"$out/media/.made" || fail "ffmpeg could not make the media"
fi
template="$bin64/Generic Template.avi"
for f in "$a" "$b" "$u" "$template"; do
  echo "$(basename "$f"): $(ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,channels -of csv=p=0 "$f" | tr '\n' ' ')"
done

step "2. import through VYRImporter.prm (VYRPlayer.prm loaded first for its reader cache)"
for m in "$a" "$u"; do
  echo "-- $(basename "$m")"
  "$run" "$host" import-describe "$(winpath "$m")" | tr -d '\r' || fail "describe $m"
done
if "$run" "$host" import-frame "$(winpath "$a")" 0 bgra full "$(winpath "$out/frame0.bgra")" | tr -d '\r' &&
  "$run" "$host" import-frame "$(winpath "$a")" 0 bgra "$thumb" "$(winpath "$out/thumb.bgra")" | tr -d '\r'; then
  # The host's 32-bit buffers hold the bottom row first.
  ff -f rawvideo -pix_fmt bgra -s ${w}x$h -i "$out/frame0.bgra" -vf vflip "$out/frame0.png" &&
    ff -f rawvideo -pix_fmt bgra -s "$thumb" -i "$out/thumb.bgra" -vf vflip "$out/frame0-thumb.png" &&
    echo "wrote frame0.png and frame0-thumb.png" || fail "PNG of frame 0"
  rm -f "$out/frame0.bgra" "$out/thumb.bgra"
else
  fail "frame 0 through the importer"
fi
if "$run" "$host" import-sound "$(winpath "$a")" 0 48000 "$(winpath "$out/sound.s16le")" | tr -d '\r'; then
  ff -f s16le -ar 48000 -ac 2 -i "$out/sound.s16le" "$out/sound.wav" && rm -f "$out/sound.s16le" &&
    echo "wrote sound.wav: $(ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts -of csv=p=0 "$out/sound.wav")" ||
    fail "WAV of the sound"
else
  fail "a second of sound through the importer"
fi
# Frames read per second, as the importer delivers them to the host.
if [ -f "$bin/importer_bench.exe" ]; then
  bench=$(cd "$bin" && "$run" ./importer_bench.exe "$(winpath "$a")" 1 | tr -d '\r' | grep -E 'frames of|frames/s')
  echo "$bench"
fi

step "3. a timeline played through VYRPlayer.prm on the simulated card in real time"
if grep -q 'vyrhost play' < <("$run" "$host" 2>&1 | tr -d '\r'); then
  play=$("$run" "$host" play "$(winpath "$a")" "$(winpath "$b")" ${w}x$h $rate/1 $part "$(winpath "$out")" | tr -d '\r')
  rc=$?
  echo "$play"
  [ $rc = 0 ] || fail "playback"
  shots=$(( $(stat -c %s "$out/shown.v210" 2>/dev/null || echo 0) / ( (w + 47) / 48 * 128 * h ) ))
  if [ "$shots" -gt 0 ]; then
    cols=4
    ff -f v210 -video_size ${w}x$h -i "$out/shown.v210" \
      -vf "scale=$((w / 4)):-2,tile=${cols}x$(( (shots + cols - 1) / cols ))" -frames:v 1 "$out/card-every-10th-frame.png" &&
      echo "wrote card-every-10th-frame.png ($shots frames the card showed)" || fail "contact sheet"
  else
    fail "the card showed no frame to keep"
  fi
  ff -f rawvideo -pix_fmt bgra -s $((w / 2))x$((h / 2)) -i "$out/preview.bgra" "$out/preview.png" &&
    echo "wrote preview.png (the desktop preview window halfway through clip B)" || fail "preview PNG"
  rm -f "$out/shown.v210" "$out/preview.bgra"
else
  echo "not built yet: this vyrhost has no play command"
fi

step "4. trim through VYRImporter.prm into a new OpenDML movie"
trimmed=$out/trimmed.avi
rm -f "$trimmed"
first=$((part / 4)) count=$part
trim=$("$run" "$host" import-trim "$(winpath "$a")" $first $count "$(winpath "$trimmed")" | tr -d '\r') || fail "trim"
echo "$trim"
if [ -f "$trimmed" ]; then
  probe=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames,r_frame_rate -of default=nw=1 "$trimmed")
  echo "ffprobe: $(tr '\n' ' ' <<<"$probe")"
  [ "$probe" = $'codec_name=v210\nr_frame_rate='$rate$'/1\nnb_read_frames='$count ] || fail "ffprobe reads another movie"
  # Read back: the trimmed movie's frames are the source's frames first..first+count-1.
  want=$(ff -i "$a" -map 0:v -vf "trim=start_frame=$first:end_frame=$((first + count))" -c:v v210 -f framemd5 - | grep -v '^#' | awk -F, '{print $6}' | tr -d ' ')
  got=$(ff -i "$trimmed" -map 0:v -c copy -f framemd5 - | grep -v '^#' | awk -F, '{print $6}' | tr -d ' ')
  [ -n "$got" ] && [ "$got" = "$want" ] && echo "read back: the $count frames equal source frames $first to $((first + count - 1))" ||
    fail "the trimmed frames differ from the source's"
  echo "-- read back through the importer"
  "$run" "$host" import-describe "$(winpath "$trimmed")" | tr -d '\r' | head -4
fi

step "5. Reelstarter: a new movie through its dialog, mounted by rgmount on the simulated drivers"
sim=$bin64/simmount/rgmount.dll
driver=$bin64/reelstarter_e2e_driver.exe
if [ -f "$bin64/Reelstarter.exe" ] && [ -f "$sim" ] && [ -f "$driver" ]; then
  $wine64 reg add 'HKLM\SOFTWARE\Veyrand\QuorrelsBox\ShellExt' /v TemplatePath /t REG_SZ /d "$(winpath "$bin64")" /reg:64 /f >/dev/null 2>&1
  "$src/sim/mount/register-sim.sh" "$(winpath "$sim")" >/dev/null || fail "registering the simulated rgmount.dll"
  export VYR_SIMMOUNT_LOG
  log=$out/mount.log
  VYR_SIMMOUNT_LOG=$(winpath "$log")
  mkdir -p "$out/movies"
  rm -f "$out/movies"/*.avi "$log"
  # Preset 14, then Create, as a user would.
  timeout 180 $wine64 "$driver" create "$(winpath "$bin64/Reelstarter.exe")" "$(winpath "$out/movies")" 14 | tr -d '\r' || fail "Reelstarter's dialog"
  made=$(ls "$out/movies"/*.avi 2>/dev/null | head -1)
  [ -n "$made" ] && echo "made $(basename "$made"): $(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 "$made")" || fail "no new movie"
  echo "-- what the mount showed (the simulated drivers' log)"
  mountlog() { tr -d '\r' <"$log" | grep -E '^Movie|^Progress|^Define 1 [D-Z]:|^CreateProcess' | uniq; }
  [ -s "$log" ] && mountlog || fail "no mount log"
  echo "-- Reelstarter -M on the trimmed movie"
  : >"$log"
  timeout 180 $wine64 "$driver" mount "$(winpath "$bin64/Reelstarter.exe")" "$(winpath "$trimmed")" | tr -d '\r' || fail "Reelstarter -M"
  mountlog
else
  echo "not built yet: Reelstarter.exe, the simulated rgmount.dll or the dialog driver is missing"
fi

step "report"
echo "plug-ins: the $tree build"
grep -h -E '^frames shown|^played' <<<"${play:-}" || echo "playback: not run"
grep -h -E 'import as|reads alone|memcpy' <<<"${bench:-}" | sed 's/^ */frames per second: /; s/  */ /g' || true
grep -h '^trim: .*MB/s' <<<"${trim:-}" || echo "trim: not run"
echo "output: $out"
ls "$out"/*.png "$out"/*.wav "$out"/*.avi 2>/dev/null | sed 's/^/  /'
# Our own display goes at the end: leave no Wine server holding it. Under a
# caller's display other programs may share the server.
[ -n "${VYR_DEMO_USE_DISPLAY:-}" ] || /usr/bin/wineserver -k 2>/dev/null
exit $bad
