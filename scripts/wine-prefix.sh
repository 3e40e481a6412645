#!/bin/bash
# Creates the shared Wine prefix once; later calls return at once.
set -u
: "${WINEPREFIX:=$(cd "$(dirname "$0")/.." && pwd)/build/wineprefix}"
export WINEPREFIX WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
stamp="$WINEPREFIX/.vyr-ready"
[ -f "$stamp" ] && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock -w 300 9 || { echo "wine prefix lock timed out" >&2; exit 1; }
[ -f "$stamp" ] && exit 0
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
reg() { /usr/lib/wine/wine64 reg add "$@" /f >/dev/null 2>&1; }
# A virtual desktop: without one every hidden window waits for a window manager.
reg 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default
reg 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768
# Drive Y: is a cdrom drive, for tests that need a read-only volume. The mount
# manager reads drive types when it starts, so this is set before any test.
mkdir -p "$WINEPREFIX/cdrom/frames"
ln -sfn ../cdrom "$WINEPREFIX/dosdevices/y:"
reg 'HKLM\Software\Wine\Drives' /v y: /t REG_SZ /d cdrom
/usr/bin/wineserver -w
touch "$stamp"
