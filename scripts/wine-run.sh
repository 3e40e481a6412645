#!/bin/bash
# Runs a Windows program under Wine in the tests' shared prefix.
set -u
: "${WINEPREFIX:=$(cd "$(dirname "$0")/.." && pwd)/build/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
"$(dirname "$0")/wine-prefix.sh" || exit 1
# A 32-bit program needs the 32-bit loader, which some kernels cannot run:
# then scripts/run-tests.sh has run it in the emulated x86-64 machine
# (scripts/guest) and its recorded result is handed back here.
if [ "$(od -An -tx1 -j "$(( $(od -An -tu4 -j60 -N4 "$1") + 4 ))" -N2 "$1" | tr -d ' ')" = 4c01 ]; then
  if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    if [ -n "${VYR_GUEST_RESULTS:-}" ]; then
      exec "$(dirname "$0")/guest/replay.sh" "$VYR_GUEST_RESULTS" "$@"
    fi
    if [ -z "${VYR_GUEST_UNAVAILABLE:-}" ]; then
      missing=$("$(dirname "$0")/guest/missing-tools.sh")
      [ -z "$missing" ] || VYR_GUEST_UNAVAILABLE="missing:$missing"
    fi
    if [ -n "${VYR_GUEST_UNAVAILABLE:-}" ]; then
      echo "SKIPPED: this machine can neither run 32-bit programs nor emulate a machine that does ($VYR_GUEST_UNAVAILABLE)"
      exit 77
    fi
    # Run by hand, outside a batch: one boot for this program alone.
    exec "$(dirname "$0")/guest/replay.sh" --boot "$@"
  fi
  loader=/usr/lib/wine/wine
else
  loader=/usr/lib/wine/wine64
fi
# The exit status keeps only the low byte of an exception code, which can be
# 0: a crash is told by Wine's own report instead.
log=$(mktemp)
"$loader" "$@" 2>"$log"
rc=$?
cat "$log" >&2
if grep -q '^wine: Unhandled' "$log"; then
  echo "the program crashed" >&2
  [ "$rc" = 0 ] && rc=1
fi
rm -f "$log"
exit $rc
