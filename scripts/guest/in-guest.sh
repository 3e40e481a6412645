#!/bin/bash
# Runs a test script that starts 32-bit programs itself (through
# scripts/wine-run.sh) where they can run: here when this machine runs
# 32-bit code, else as a whole in the emulated x86-64 machine, whose
# recorded result is handed back (scripts/guest/replay.sh).
# usage: in-guest.sh SCRIPT [ARG ...]
here=$(cd "$(dirname "$0")" && pwd)
if /usr/lib/wine/wine --version >/dev/null 2>&1; then exec "$@"; fi
if [ -n "${VYR_GUEST_RESULTS:-}" ]; then exec "$here/replay.sh" "$VYR_GUEST_RESULTS" "$@"; fi
missing=$("$here/missing-tools.sh")
if [ -n "$missing" ]; then
  echo "SKIPPED: this machine can neither run 32-bit programs nor emulate a machine that does (missing:$missing)"
  exit 77
fi
exec "$here/replay.sh" --boot "$@"
