#!/bin/bash
# Runs a build tree's 32-bit Wine tests in one boot of the emulated x86-64
# machine, for a kernel that runs no 32-bit code. The host tests that make
# their reference files run first on the host; the results land in
# TREE/guest/results, where scripts/guest/replay.sh (called by the Wine
# emulator when CTest runs the tree) hands each test its own.
# usage: run-batch.sh TREE [DIR]   (DIR: where to work, TREE/guest by default;
#        VYR_GUEST_ONLY=<hash> keeps the one test scripts/guest/replay.sh asks for)
# Exit status: 0 when every program ran (passed or not), 1 when the machine
# could not be built or booted or stopped before the end.
#        run-batch.sh --prepare BUILD   (starts building the machine, if this
#        one needs it, while the trees compile; the batch then waits for it)
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" = --prepare ]; then
  if ! /usr/lib/wine/wine --version >/dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
     [ -z "$("$here/missing-tools.sh")" ]; then
    mkdir -p "$2"
    nohup "$here/make-guest.sh" >"$2/guest-build.log" 2>&1 </dev/null &
  fi
  exit 0
fi
tree=$(cd "$1" && pwd)
dir=${2:-$tree/guest}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
job=$dir/job
results=$job/results
rm -rf "$job" "$dir/pe" "$dir/pe.img"
mkdir -p "$job/results"
say() { echo "[32-bit machine] $*"; }

python3 "$here/plan.py" "$tree" "$job" >"$dir/plan.log" 2>&1
case $? in
  0) say "$(tail -1 "$dir/plan.log")";;
  3) say "no 32-bit Wine tests in $tree"; exit 0;;
  *) cat "$dir/plan.log"; say "cannot plan the batch"; exit 1;;
esac

guest=$("$here/make-guest.sh") || { say "the emulated machine cannot be built"; exit 1; }

# What the guest tests read is made before the boot.
if [ -s "$job/host-first.list" ]; then
  regex="^($(paste -sd'|' "$job/host-first.list"))\$"
  say "host steps first: $(paste -sd' ' "$job/host-first.list")"
  (cd "$tree" && ctest -R "$regex" -FC '.*' -j "${JOBS:-$(nproc)}" --timeout 900) >"$dir/host-first.log" 2>&1 ||
    say "a host step failed (see $dir/host-first.log); the tests that need it will fail"
fi

# The programs' folders on a disk of their own.
stage=$dir/pe
mkdir -p "$stage"
while read -r kind tag path; do
  [ "$kind" = pe ] || continue
  cp -al "$path" "$stage/$tag" 2>/dev/null || cp -a "$path" "$stage/$tag"
done <"$job/mounts.list"
size=$(( $(du -sm "$stage" | cut -f1) * 2 + 256 ))
mkfs.ext4 -q -F -d "$stage" "$dir/pe.img" "${size}M" || { say "cannot make the programs' disk"; exit 1; }
rm -rf "$stage"

cp "$here/guest-job.sh" "$job/main.sh"
shares=()
while read -r kind tag path; do
  [ "$kind" = share ] && shares+=(-virtfs "local,path=$path,mount_tag=$tag,security_model=none")
done <"$job/mounts.list"
cpus=${VYR_GUEST_CPUS:-$(nproc)}
avail=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
mem=${VYR_GUEST_MEM:-$(( avail / 2 < 4096 ? avail / 2 : 4096 ))}
budget=${VYR_GUEST_BATCH_TIMEOUT:-3600}
console=$dir/console.log
say "booting: $cpus processors, $mem MiB; console log $console"
start=$(date +%s)
timeout -k 10 "$budget" qemu-system-x86_64 -machine q35 -accel tcg,thread=multi -cpu max,-smap \
  -smp "$cpus" -m "$mem" -display none -no-reboot -nic none -monitor none -serial stdio \
  -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 init=/sbin/vyr-init panic=-1 quiet" \
  -drive "file=$guest/root.img,format=raw,if=virtio,snapshot=on" \
  -drive "file=$dir/pe.img,format=raw,if=virtio,snapshot=on" \
  -virtfs "local,path=$job,mount_tag=job,security_model=none" "${shares[@]}" \
  </dev/null 2>&1 | tee "$console" | grep --line-buffered '^vyr-guest: ' | sed -u 's/^vyr-guest: /[32-bit machine] /'
qrc=${PIPESTATUS[0]}
rm -f "$dir/pe.img"
say "the machine ran $(( $(date +%s) - start )) s"

# Timings steer the next plan: the longest lanes start first.
while read -r k name; do
  [ -f "$results/$k.secs" ] && echo "$name $(cat "$results/$k.secs")"
done <"$job/keys.list" >"$dir/timings.new" && mv "$dir/timings.new" "$dir/timings"
if [ ! -f "$results/done" ]; then
  [ "$qrc" = 124 ] && say "the machine was stopped after $budget s"
  say "the machine stopped before the end of the batch (exit $qrc); see $console"
  exit 1
fi
exit 0
