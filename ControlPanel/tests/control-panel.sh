#!/bin/bash
# Opens reelgate.cpl through Wine's own 64-bit Control Panel, lets the driver
# program press OK, and checks with Wine's reg what the applet wrote.
# usage: control-panel.sh BIN_DIR
set -u
: "${WINEPREFIX:?}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
bin=$1
wine=/usr/lib/wine/wine64
key='HKLM\SYSTEM\CurrentControlSet\Services\VYRQBox\Parameters'
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

$wine reg delete "$key" /f >/dev/null 2>&1
# Plain "wine control.exe" never loads a 64-bit applet.
$wine control.exe "$(winpath "$bin/reelgate.cpl")" &
cp=$!
timeout 120 $wine "$bin/reelgate_cpl_driver.exe"
drv=$?
for _ in $(seq 1 300); do
  kill -0 $cp 2>/dev/null || break
  sleep 0.1
done
if kill -0 $cp 2>/dev/null; then
  echo "FAIL: control.exe still running after the dialog closed"
  kill $cp
  wait $cp
  exit 1
fi
wait $cp
[ $drv = 0 ] || { echo "FAIL: driver exit $drv"; exit 1; }

out=$($wine reg query "$key" | tr -d '\r')
echo "$out"
bad=0
expect() {
  grep -qxF "    $1    $2    $3" <<<"$out" || { echo "FAIL: $1 is not $2 $3"; bad=1; }
}
expect MaxFramesPerDir REG_DWORD 0x9c4
expect ScratchDirectory REG_SZ '\??\C:\windows\temp'
expect FramePrefix REG_SZ 'Take '
expect FrameNumberPadding REG_DWORD 0x1
expect FrameDirPrefix REG_SZ 'Frame Folder '
expect FrameNumberIsTC REG_DWORD 0x0
expect TCIsDropframe REG_DWORD 0x0
expect NoScaleCodecs REG_DWORD 0xffffffff
[ "$(grep -c '    REG_' <<<"$out")" = 8 ] || { echo "FAIL: not exactly eight values"; bad=1; }
exit $bad
