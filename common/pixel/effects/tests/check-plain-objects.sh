#!/bin/bash
# The 32-bit generic kernels must run on processors without SSE: no object
# of the effects library other than the SSE2 kernel files may touch an xmm
# register, and the SSE2 files may hold no shared (COMDAT) code that the
# linker could pick for a plain caller. Objects named after the directory
# (the processor probes, which run their one SSE instruction under a guard)
# are left out.
set -u
objdump=$1
dir=$2
skip=${3:-}
found=0
bad=0
for o in "$dir"/*.obj; do
  [ -e "$o" ] || continue
  case $(basename "$o") in
    *Sse2*)
      if "$objdump" -h "$o" | awk '{print $2}' | grep -q '^\.text\$'; then
        echo "$(basename "$o"): shared code sections"
        bad=1
      fi
      continue ;;
  esac
  [ -n "$skip" ] && [ "$(basename "$o")" = "$skip" ] && continue
  found=$((found + 1))
  n=$("$objdump" -d "$o" | grep -c '%xmm')
  if [ "$n" != 0 ]; then
    echo "$(basename "$o"): $n instructions on xmm registers"
    bad=1
  fi
done
[ "$found" -gt 0 ] || { echo "no objects in $dir"; exit 1; }
echo "$found plain objects checked"
exit $bad
