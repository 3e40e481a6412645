#!/bin/bash
# The real Reelstarter.exe driven from another process: without the shell
# extension's class registered, then with the test stand-in registered in
# its place, and once with "-M". Any registration found first is put back.
# usage: end-to-end.sh BIN_DIR
set -u
: "${WINEPREFIX:?}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
bin=$1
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
exit $bad
