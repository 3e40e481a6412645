#!/bin/bash
# The main job so far: the host stand-in loads the playback plug-in and
# prints what it answers.
set -u
build=$(cd "${1:-build}" && pwd)
export WINEPREFIX=$build/wineprefix
run=$(dirname "$0")/wine-run.sh
tree=i686
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  # The emulated machine that runs the 32-bit tests (make test) is far too
  # slow for real-time playback.
  echo "(this machine runs no 32-bit code: the demo runs on the 64-bit build of the same code;"
  echo " the shipped 32-bit plug-ins are tested by make test in an emulated x86-64 machine,"
  echo " which is too slow for real-time playback)"
  tree=x86_64
fi
bin=$build/$tree/bin
"$run" "$bin/vyrhost.exe" describe "$(winepath_of() { echo "Z:${1//\//\\}"; }; winepath_of "$bin/VYRPlayer.prm")"
rc=$?
# Reelstarter finds its template beside it, as an installation would set it.
if [ -f "$build/x86_64/bin/Reelstarter.exe" ]; then
  /usr/lib/wine/wine64 reg add 'HKLM\SOFTWARE\Veyrand\QuorrelsBox\ShellExt' /v TemplatePath /t REG_SZ \
    /d "Z:${build//\//\\}\\x86_64\\bin" /reg:64 /f >/dev/null 2>&1
fi
/usr/bin/wineserver -k 2>/dev/null
exit $rc
