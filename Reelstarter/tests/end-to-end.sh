#!/bin/bash
# The real Reelstarter.exe driven from another process: without the shell
# extension's class registered; with the test stand-in registered in its
# place, which records the request as made (Create, then "-M"); and with the
# simulated-driver build of rgmount.dll registered, which mounts through its
# real progress dialog (Create, then "-M"). Any registration found first is
# put back.
# usage: end-to-end.sh BIN_DIR SIM_RGMOUNT_DLL
set -u
: "${WINEPREFIX:?}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
bin=$1
sim=$2
wine=/usr/lib/wine/wine64
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
clsid='{201B354A-C001-483F-8A63-35BDDF4BFE5E}'
key="HKCR\\CLSID\\$clsid\\InprocServer32"
work=$(mktemp -d "$bin/reelstarter-e2e.XXXXXX")
log=$work/mounts.log
bad=0
fail() { echo "FAIL: $*"; bad=1; }

$wine reg add 'HKLM\SOFTWARE\Veyrand\QuorrelsBox\ShellExt' /v TemplatePath /t REG_SZ /d "$(winpath "$bin")" /reg:64 /f >/dev/null
previous=$($wine reg query "$key" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_[A-Z_]* *//p')
restore() {
  $wine regsvr32 /s /u "$(winpath "$bin/fake_mount_server.dll")" >/dev/null 2>&1
  if [ -n "$previous" ]; then
    $wine regsvr32 /s "$previous" >/dev/null 2>&1 || echo "could not register $previous again"
  else
    $wine regsvr32 /s /u "$(winpath "$sim")" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap restore EXIT
[ -z "$previous" ] || $wine reg delete "HKCR\\CLSID\\$clsid" /f >/dev/null 2>&1

echo "== the class not registered"
mkdir -p "$work/a"
out=$(timeout 120 $wine "$bin/reelstarter_e2e_driver.exe" create "$(winpath "$bin/Reelstarter.exe")" "$(winpath "$work/a")" 0 | tr -d '\r')
echo "$out"
grep -qxF 'box: An error occurred, a new movie cannot be created.' <<<"$out" || fail "no class-not-registered message"
[ "$(grep -c '^box:' <<<"$out")" = 1 ] || fail "not exactly one message box"
grep -qx 'exit 0' <<<"$out" || fail "the program did not end normally"
[ -f "$work/a/New Reelgate NTSC 8 Bit Movie.avi" ] || fail "the copy did not stay"

echo "== the stand-in registered"
$wine regsvr32 /s "$(winpath "$bin/fake_mount_server.dll")" || fail "regsvr32 of the stand-in"
mkdir -p "$work/b"
export VYR_FAKE_MOUNT_LOG
VYR_FAKE_MOUNT_LOG=$(winpath "$log")
export WINEDEBUG=-all
out=$(timeout 120 $wine "$bin/reelstarter_e2e_driver.exe" create "$(winpath "$bin/Reelstarter.exe")" "$(winpath "$work/b")" 14 | tr -d '\r')
echo "$out"
grep -qxF 'preset 14: 1920 x 1080, rate 0, format 1' <<<"$out" || fail "the preset did not set the fields"
grep -q '^box:' <<<"$out" && fail "a message box was shown"
grep -qx 'exit 0' <<<"$out" || fail "the program did not end normally"
movie="$work/b/New Reelgate HD 1080p23 10 Bit Movie.avi"
wmovie=$(winpath "$movie")
[ -f "$movie" ] || fail "no movie"
cat "$log" 2>/dev/null
grep -qxF "owner=#32770|Veyrand Reelgate path=$wmovie bytes=$((${#wmovie} * 2))" "$log" || fail "the mount request was not made as expected"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate -of default=nw=1 "$movie")
echo "$probe"
[ "$probe" = $'codec_name=v210\nwidth=1920\nheight=1080\nr_frame_rate=10000000/417083' ] || fail "ffprobe reads another movie"

echo "== -M"
: >"$log"
out=$(timeout 120 $wine "$bin/reelstarter_e2e_driver.exe" mount "$(winpath "$bin/Reelstarter.exe")" "$wmovie" | tr -d '\r')
echo "$out"
grep -q '^box:' <<<"$out" && fail "a message box was shown"
grep -qx 'exit 0' <<<"$out" || fail "the program did not end normally"
cat "$log"
grep -qxF "owner=#32770|Veyrand Reelgate path=$wmovie bytes=$((${#wmovie} * 2))" "$log" || fail "-M made no request"

# The simulated build of rgmount: its drivers build the mount in steps slow
# enough to follow, and its Explorer start waits for the driver program to
# have read the finished dialog (both bounded).
$wine regsvr32 /s /u "$(winpath "$bin/fake_mount_server.dll")" || fail "regsvr32 /u of the stand-in"
$wine regsvr32 /s "$(winpath "$sim")" || fail "regsvr32 of the simulated build"
export VYR_SIMMOUNT_STEPS=6 VYR_SIMMOUNT_STEP_MS=300 VYR_SIMMOUNT_EXPLORER_EVENT="reelstarter-e2e-$$"
# The mount as the simulator logged it and as the dialog showed it.
check_mount() {  # output, log, movie (Windows path), what
  local out=$1 simlog=$2 wm=$3 what=$4
  grep -q '^box:' <<<"$out" && fail "$what: a message box was shown"
  grep -qx 'exit 0' <<<"$out" || fail "$what: the program did not end normally"
  grep -q '^progress: shown ' <<<"$out" || fail "$what: the progress dialog was not seen"
  grep -qxE '^finished: shown bar 100% \| Success! \| .* \| OK hidden$' <<<"$out" || fail "$what: the dialog did not show the mount finished"
  echo "-- the simulator's log"
  uniq -c "$simlog"
  local image="Image D: \\??\\$wm" steps
  steps=$(grep -xF -e "$image" -e 'Ioctl 22E010' -e 'CreateProcess "C:\windows\explorer.exe" D:' "$simlog")
  [ "$steps" = "$image"$'\nIoctl 22E010\nCreateProcess "C:\\windows\\explorer.exe" D:' ] ||
    fail "$what: the simulator did not attach the movie, finish the mount on D: and start Explorer there, in that order"
}

echo "== the simulated build registered"
mkdir -p "$work/c"
export VYR_SIMMOUNT_LOG
VYR_SIMMOUNT_LOG=$(winpath "$work/sim-create.log")
out=$(timeout 300 $wine "$bin/reelstarter_e2e_driver.exe" create "$(winpath "$bin/Reelstarter.exe")" "$(winpath "$work/c")" 14 | tr -d '\r')
echo "$out"
grep -qxF 'preset 14: 1920 x 1080, rate 0, format 1' <<<"$out" || fail "the preset did not set the fields"
movie="$work/c/New Reelgate HD 1080p23 10 Bit Movie.avi"
wmovie=$(winpath "$movie")
[ -f "$movie" ] || fail "no movie"
check_mount "$out" "$work/sim-create.log" "$wmovie" "Create"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate -of default=nw=1 "$movie")
[ "$probe" = $'codec_name=v210\nwidth=1920\nheight=1080\nr_frame_rate=10000000/417083' ] || fail "ffprobe reads another movie: $probe"

echo "== -M on the simulated build"
VYR_SIMMOUNT_LOG=$(winpath "$work/sim-m.log")
out=$(timeout 300 $wine "$bin/reelstarter_e2e_driver.exe" mount "$(winpath "$bin/Reelstarter.exe")" "$wmovie" | tr -d '\r')
echo "$out"
check_mount "$out" "$work/sim-m.log" "$wmovie" "-M"

# Movies the drivers must read as they are: ffmpeg's 2 frames with headers
# that claim 40, and the same with 10,000 lists nested in its header list.
echo "== -M on movies whose headers mislead, on the simulated build"
claims="$work/c/Claims 40.avi"
nested="$work/c/Nested Lists.avi"
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 2 -c:v rawvideo -pix_fmt uyvy422 "$claims" ||
  fail "ffmpeg could not make the movie"
python3 - "$claims" "$nested" <<'EOF' || fail "the movies could not be patched"
import struct, sys
m = bytearray(open(sys.argv[1], "rb").read())
def put(tag, at, value):
    i = m.find(tag)
    assert i > 0, tag
    struct.pack_into("<I", m, i + 8 + at, value)
put(b"avih", 16, 40)  # total frames
put(b"strh", 32, 40)  # the video stream's length
if m.find(b"dmlh") > 0:
    put(b"dmlh", 0, 40)
open(sys.argv[1], "wb").write(m)
assert m[12:16] == b"LIST" and m[20:24] == b"hdrl"
depth = 10000
end = 20 + struct.unpack_from("<I", m, 16)[0]
lists = b"".join(b"LIST" + struct.pack("<I", 4 + 12 * (depth - 1 - i)) + b"odml" for i in range(depth))
m[end:end] = lists
struct.pack_into("<I", m, 16, struct.unpack_from("<I", m, 16)[0] + len(lists))
struct.pack_into("<I", m, 4, struct.unpack_from("<I", m, 4)[0] + len(lists))
open(sys.argv[2], "wb").write(m)
EOF
n=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$claims")
[ "$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$nested")" = "$n" ] ||
  fail "ffprobe reads the nested movie otherwise"
echo "ffprobe reads $n frames"
for m in "$claims" "$nested"; do
  VYR_SIMMOUNT_LOG=$(winpath "$work/sim-misleading.log")
  rm -f "$work/sim-misleading.log"
  out=$(timeout 300 $wine "$bin/reelstarter_e2e_driver.exe" mount "$(winpath "$bin/Reelstarter.exe")" "$(winpath "$m")" | tr -d '\r')
  echo "$out"
  check_mount "$out" "$work/sim-misleading.log" "$(winpath "$m")" "-M $(basename "$m")"
  grep -q "^Movie read: $n frames, 320 x 240" "$work/sim-misleading.log" || fail "-M $(basename "$m"): the drivers did not read $n frames"
  grep -qE "^finished: .* \| frames $n indexed $n linked $n \|" <<<"$out" || fail "-M $(basename "$m"): the dialog did not end at $n frames linked"
done
exit $bad
