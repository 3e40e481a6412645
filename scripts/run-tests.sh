#!/bin/bash
# Runs both trees' tests under one X server and one Wine prefix.
set -u
if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:-build}" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$build"
fi
build=$2
jobs=${JOBS:-$(nproc)}
export WINEPREFIX=$build/wineprefix
rc=0
unavailable=
for tree in i686 x86_64; do
  [ -f "$build/$tree/CTestTestfile.cmake" ] || continue
  echo "== tests of the $tree tree"
  # Where the kernel runs no 32-bit code, the tree's 32-bit programs run
  # first in one boot of an emulated x86-64 machine; CTest then gets their
  # recorded results.
  unset VYR_GUEST_RESULTS VYR_GUEST_UNAVAILABLE
  if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    missing=$("$(dirname "$0")/guest/missing-tools.sh")
    if [ -n "$missing" ]; then
      export VYR_GUEST_UNAVAILABLE="missing:$missing"
      unavailable=$VYR_GUEST_UNAVAILABLE
    else
      JOBS=$jobs "$(dirname "$0")/guest/run-batch.sh" "$build/$tree" 2>&1 | tee "$build/$tree/guest.log"
      [ "${PIPESTATUS[0]}" = 0 ] || rc=1
      export VYR_GUEST_RESULTS=$build/$tree/guest/job/results
    fi
  fi
  (cd "$build/$tree" && ctest --output-on-failure -j "$jobs" --timeout 900) 2>&1 | tee "$build/$tree/ctest.log"
  [ "${PIPESTATUS[0]}" = 0 ] || rc=1
done
# Leave no Wine server behind holding the X display or the output open.
/usr/bin/wineserver -k 2>/dev/null
passed=0
failed=0
skipped=0
for tree in i686 x86_64; do
  l=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$build/$tree/ctest.log" 2>/dev/null | tail -1)
  [ -n "$l" ] || continue
  n=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$l")
  f=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$l")
  k=$(grep -c '(Skipped)$' "$build/$tree/ctest.log")
  passed=$((passed + n - f - k))
  failed=$((failed + f))
  skipped=$((skipped + k))
done
echo "$passed passed, $failed failed, $skipped skipped"
if [ -n "$unavailable" ]; then
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
  echo "!! The 32-bit tests were SKIPPED: this machine runs no 32-bit code and    !!"
  echo "!! cannot emulate a machine that does ($unavailable)."
  echo "!! What ships was built but not run. Install the missing tools (run       !!"
  echo "!! scripts/install-deps.sh as root) to run them.                          !!"
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
fi
exit $rc
