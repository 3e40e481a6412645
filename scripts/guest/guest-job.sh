#!/bin/bash
# Runs inside the emulated machine (as /vyr/job/main.sh): mounts the host's
# folders at their own paths, the programs' folders from their disk and the
# guest's Wine prefix, then (again, under one Xvfb, with --batch) the planned
# tests, several at once. Each result lands in /vyr/job/results as <key>.out,
# .err, .secs and .rc (written last).
set -u
job=/vyr/job
res=$job/results
say() { echo "vyr-guest: $*"; }

run_test() {
  local k=$1 name start rc ms secs
  name=$(cat "$job/tests/$k.name")
  start=$(date +%s%N)
  bash "$job/tests/$k.sh" >"/tmp/$k.out" 2>"/tmp/$k.err" </dev/null
  rc=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  secs=$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))
  if [ $rc = 124 ] || [ $rc = 137 ]; then
    echo "the test timed out in the emulated machine (after $secs s)" >>"/tmp/$k.err"
  fi
  cp "/tmp/$k.out" "$res/$k.out"
  cp "/tmp/$k.err" "$res/$k.err"
  echo "$secs" >"$res/$k.secs"
  echo "$rc" >"$res/$k.rc"
  rm -f "/tmp/$k.out" "/tmp/$k.err"
  say "$name: exit $rc, $secs s"
}

lane() {
  local k
  for k in "$@"; do run_test "$k"; done
}

prefixes() { awk '$1 == "prefix" {print $3}' "$job/mounts.list"; }

batch() {
  local k p running=0 jobs
  jobs=$(nproc)
  say "ready: $jobs processors, $(awk '/MemTotal/ {print int($2 / 1024)}' /proc/meminfo) MiB"
  while read -r k; do [ -n "$k" ] && run_test "$k"; done <"$job/setup.list"
  # One Wine server per prefix for the whole batch: later programs start
  # faster than with a server each.
  for p in $(prefixes); do WINEPREFIX=$p /usr/bin/wineserver -p; done
  while read -r -a line; do
    [ ${#line[@]} = 0 ] && continue
    if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
    lane "${line[@]}" &
    running=$((running + 1))
  done <"$job/lanes.list"
  wait
  while read -r k; do [ -n "$k" ] && run_test "$k"; done <"$job/serial.list"
  for p in $(prefixes); do WINEPREFIX=$p /usr/bin/wineserver -k 2>/dev/null; done
}

if [ "${1:-}" = --batch ]; then
  batch
  exit 0
fi

mkdir -p "$res"
# Wine holds a descriptor per open file; the kernel's default of 1024 ends
# tests that open many files long before Windows would.
ulimit -n 65536
base_prefix=/var/lib/vyr/wineprefix
mount_failed=0
shares=()
while read -r kind tag path; do
  case $kind in
    share)
      # Writes land on the guest's own disk (9p is slow for many small
      # writes) and go back to the host when the batch ends.
      mkdir -p "/vyr/lower/$tag" "/vyr/upper/$tag" "/vyr/work/$tag" "$path"
      mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose "$tag" "/vyr/lower/$tag" &&
        mount -t overlay overlay -o "lowerdir=/vyr/lower/$tag,upperdir=/vyr/upper/$tag,workdir=/vyr/work/$tag" "$path" ||
        mount_failed=1
      shares+=("$tag $path");;
    pe)
      if [ ! -d /vyr/pe ]; then
        mkdir -p /vyr/pe
        mount /dev/vdb /vyr/pe || mount_failed=1
      fi
      mount --bind "/vyr/pe/$tag" "$path" || mount_failed=1;;
    prefix)
      src=$base_prefix
      if [ "$tag" != 0 ]; then src=/var/lib/vyr/prefix$tag; cp -a "$base_prefix" "$src"; fi
      mkdir -p "$path"
      mount --bind "$src" "$path" || mount_failed=1;;
  esac
done <"$job/mounts.list"
if [ $mount_failed = 1 ]; then
  say "mounting the host's folders failed"
  exit 1
fi
export WINEDEBUG=-all
# No OpenGL in the guest: Wine's Direct3D over Mesa's software renderer,
# emulated, crashed in its buffer uploads and read frames back black under
# load, so the preview's device modes fall back to GDI here (their tests say
# so) and run in the 64-bit tree.
# Real-time runs go this many times slower (see SimCard::RealTimeSlowdown).
export VYR_REAL_TIME_SLOWDOWN=8
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --batch

# What the tests wrote into the host's folders goes back there: new and
# changed files copied, deleted ones (overlay whiteouts) deleted.
umount -R /vyr/pe 2>/dev/null
for ((i = ${#shares[@]} - 1; i >= 0; i--)); do
  read -r tag path <<<"${shares[i]}"
  umount -R "$path" || say "cannot unmount $path"
done
copy_failed=0
for s in "${shares[@]}"; do
  read -r tag path <<<"$s"
  up=/vyr/upper/$tag low=/vyr/lower/$tag
  (cd "$up" && find . -mindepth 1 -type c) | while read -r f; do rm -rf "${low:?}/$f"; done
  (cd "$up" && find . -mindepth 1 ! -type c ! -type d) >/tmp/changed
  (cd "$up" && find . -mindepth 1 -type d) | while read -r d; do mkdir -p "$low/$d"; done
  (cd "$up" && tar -cf - --no-recursion -T /tmp/changed) | (cd "$low" && tar -xf -) || copy_failed=1
  say "back to the host: $(wc -l </tmp/changed) files of $path"
done
[ $copy_failed = 0 ] || { say "copying the tests' files back failed"; exit 1; }
touch "$res/done"
say "batch done"
