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
for tree in i686 x86_64; do
  [ -f "$build/$tree/CTestTestfile.cmake" ] || continue
  echo "== tests of the $tree tree"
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
exit $rc
