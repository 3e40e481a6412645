#!/bin/bash
# Hands CTest the result the emulated machine recorded for this exact
# command (working folder, program, arguments and the test's environment):
# its output, its errors and its exit status.
# usage: replay.sh RESULTS_DIR PROGRAM [ARG ...]
#        replay.sh --boot PROGRAM [ARG ...]   (a boot for this test alone)
set -u
here=$(cd "$(dirname "$0")" && pwd)
cwd=$(pwd -P)
index=$(printf '%s\0' "$cwd" "${@:2}" | sha256sum | cut -d' ' -f1)
key_in() {
  {
    printf '%s\0' "$cwd" "${@:2}"
    while read -r n; do
      [ -n "$n" ] && printf '%s=%s\0' "$n" "$(printenv "$n")"
    done <"$1"
  } | sha256sum | cut -d' ' -f1
}
if [ "$1" = --boot ]; then
  tree=${VYR_BINARY_DIR:?the test sets no VYR_BINARY_DIR}
  one=$tree/guest/one/$index
  mkdir -p "$one"
  # The batch plans every test; this one is found again by its key.
  if ! VYR_GUEST_ONLY=$index "$here/run-batch.sh" "$tree" "$one" >"$one/run.log" 2>&1; then
    cat "$one/run.log" >&2
  fi
  set -- "$one/job/results" "${@:2}"
fi
results=$1
job=$(dirname "$results")
if [ ! -f "$job/index/$index" ]; then
  echo "the emulated machine was not given this program with these arguments here ($cwd)" >&2
  exit 1
fi
key=$(key_in "$job/index/$index" "${@:2}")
if [ ! -f "$results/$key.rc" ]; then
  echo "no result from the emulated machine for this test: it did not run there" >&2
  echo "(see the console log $(dirname "$job")/console.log)" >&2
  exit 1
fi
cat "$results/$key.out"
cat "$results/$key.err" >&2
echo "(ran in the emulated x86-64 machine: $(cat "$results/$key.secs") s)"
exit "$(cat "$results/$key.rc")"
