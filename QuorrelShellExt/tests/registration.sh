#!/bin/bash
# Registers the shipped rgmount.dll with Wine's regsvr32 and compares what
# Wine's 64-bit reg.exe then reads with the expected keys; registers again
# over a stale key, and unregisters next to a foreign AppID.
# usage: registration.sh BIN_DIR
set -u
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
w=/usr/lib/wine/wine64
dll=$bin/rgmount.dll
module=$($w winepath -w "$dll" 2>/dev/null | tr -d '\r')
clsid='HKCR\CLSID\{201B354A-C001-483F-8A63-35BDDF4BFE5E}'
foreign='HKCR\AppID\{0D0C9F2E-7C5B-4A8E-9A51-6F1B2A3C4D5E}'
keys=('HKCR\AppID\rgmount.DLL' 'HKCR\AppID\{1DBE85A4-D360-47DA-9F81-A8271414A49E}'
      'HKCR\QuorrelShellExt.AviContextMenu.1' 'HKCR\QuorrelShellExt.AviContextMenu' "$clsid")
bad=0
fail() { echo "FAIL: $*"; bad=1; }
query() { $w reg query "$1" /s /reg:64 2>/dev/null | tr -d '\r' | sed -E '/^$/d; s/^ +//; s/ {2,}/|/g'; }
exists() { $w reg query "$1" /reg:64 >/dev/null 2>&1; }
snapshot() { for k in "${keys[@]}"; do query "$k"; done; }
expected=$(sed "s|@MODULE@|${module//\\/\\\\}|" "$here/registration.expected")

$w regsvr32 /s /u "$dll" >/dev/null 2>&1
$w reg add "$clsid\\Stale" /ve /d planted /f /reg:64 >/dev/null 2>&1
$w reg add "$foreign" /ve /d Foreign /f /reg:64 >/dev/null 2>&1
$w regsvr32 /s "$dll" || fail "regsvr32 answered $?"
got=$(snapshot)
[ "$got" = "$expected" ] || { fail "registry after registering:"; diff <(echo "$expected") <(echo "$got"); }
exists "$clsid\\Stale" && fail "the stale key under the class survived"
$w reg query 'HKCR\TypeLib\{9D1E8EBB-3D7E-41EA-BF45-3781210093F1}\1.0' /reg:64 >/dev/null 2>&1 || fail "type library not registered"

# Twice: still exactly the same keys.
$w regsvr32 /s "$dll" || fail "second regsvr32 answered $?"
[ "$(snapshot)" = "$expected" ] || fail "registry after registering twice differs"

$w regsvr32 /s /u "$dll" || fail "regsvr32 /u answered $?"
for k in "${keys[@]}"; do exists "$k" && fail "$k left after unregistering"; done
exists 'HKCR\TypeLib\{9D1E8EBB-3D7E-41EA-BF45-3781210093F1}' && fail "type library left registered"
exists 'HKCR\AppID' || fail "HKCR\\AppID removed"
exists 'HKCR\CLSID' || fail "HKCR\\CLSID removed"
exists "$foreign" || fail "a foreign AppID was removed"
$w reg delete "$foreign" /f /reg:64 >/dev/null 2>&1
[ $bad = 0 ] && echo "ok: registration matches, stale key removed, foreign AppID kept"
exit $bad
