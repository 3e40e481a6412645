#!/bin/bash
# A Wine prefix of its own with drive Y: mapped as a cdrom drive, for the one
# test that needs a read-only volume. Wine's mount manager learns drive types
# only when it starts, so the drive is mapped before any program runs there.
# usage: cdrom-prefix.sh setup|cleanup PREFIX
set -u
export WINEPREFIX=$2 WINEDEBUG=-all
case $1 in
  setup)
    [ -f "$WINEPREFIX/.vyr-cdrom" ] && exit 0
    "$(dirname "$0")/../../scripts/wine-prefix.sh" || exit 1
    mkdir -p "$WINEPREFIX/cdrom/frames"
    ln -sfn ../cdrom "$WINEPREFIX/dosdevices/y:"
    /usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Drives' /v y: /t REG_SZ /d cdrom /f >/dev/null || exit 1
    # The next start of the prefix reads the drive's type.
    timeout 60 /usr/bin/wineserver -w
    touch "$WINEPREFIX/.vyr-cdrom"
    ;;
  cleanup)
    /usr/bin/wineserver -k 2>/dev/null
    ;;
esac
exit 0
