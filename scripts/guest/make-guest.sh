#!/bin/bash
# Builds the emulated x86-64 machine that runs the 32-bit tree's Wine tests
# where the kernel runs no 32-bit code: a Debian 12 amd64 root file system
# with wine32, its kernel and a small initrd, and a Wine prefix made by a
# first boot. Built once per machine into a cache folder named by the hash
# of this script (a changed recipe builds a new one), under a lock; prints
# the folder. Needs root (debootstrap, chroot).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root_dir=${VYR_GUEST_CACHE:-/var/cache/vyr-guest}
key=$(cat "$0" | sha256sum | cut -c1-16)
out=$root_dir/$key
if [ -f "$out/ready" ]; then echo "$out"; exit 0; fi
mkdir -p "$root_dir"
exec 9>"$root_dir/$key.lock"
if ! flock -n 9; then
  echo "waiting for another build of the guest ($root_dir/$key.lock)" >&2
  flock -w 1800 9 || { echo "guest build lock timed out" >&2; exit 1; }
fi
if [ -f "$out/ready" ]; then echo "$out"; exit 0; fi
[ "$(id -u)" = 0 ] || { echo "building the guest needs root" >&2; exit 1; }
log=$root_dir/$key.log
echo "building the 32-bit test machine in $out (about 4 minutes; log: $log)" >&2
exec 3>&2 4>&1 >"$log" 2>&1
fail() { echo "guest build failed: $* (see $log)" >&3; tail -20 "$log" >&3; exit 1; }
trap 'fail "command failed at line $LINENO"' ERR

work=$root_dir/$key.work
sys=$work/root
cleanup_mounts() {
  for m in dev/pts dev proc sys; do umount -l "$sys/$m" 2>/dev/null || true; done
}
trap cleanup_mounts EXIT
cleanup_mounts
rm -rf "$work" "$out"
mkdir -p "$work"

# The host's own Debian mirror (its apt sources), else the default one.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -oE '(https?|file)://[^ ]*/debian/?( |$)' | head -1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}
security=${mirror%/debian*}/debian-security
echo "mirror $mirror"
debootstrap --variant=minbase --arch=amd64 bookworm "$sys" "$mirror"

cat >"$sys/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
mount -t proc proc "$sys/proc"
mount -t sysfs sys "$sys/sys"
mount --bind /dev "$sys/dev"
mount --bind /dev/pts "$sys/dev/pts"
printf '#!/bin/sh\nexit 101\n' >"$sys/usr/sbin/policy-rc.d"
chmod +x "$sys/usr/sbin/policy-rc.d"
in_guest() { chroot "$sys" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
in_guest dpkg --add-architecture i386
in_guest apt-get update -q
in_guest apt-get install -y -q --no-install-recommends initramfs-tools kmod
# A small initrd: only what finds and mounts the root disk.
sed -i 's/^MODULES=.*/MODULES=list/; s/^COMPRESS=.*/COMPRESS=gzip/' "$sys/etc/initramfs-tools/initramfs.conf"
printf '%s\n' virtio_pci virtio_blk ext4 >>"$sys/etc/initramfs-tools/modules"
in_guest apt-get install -y -q --no-install-recommends linux-image-amd64 \
  wine wine32:i386 wine64 xvfb xauth procps iproute2 psmisc
in_guest apt-get clean
rm -rf "$sys/var/lib/apt/lists/"* "$sys/usr/share/doc" "$sys/usr/share/man"
rm -f "$sys/usr/sbin/policy-rc.d"
cleanup_mounts

# The guest's first process: basic mounts, a host name, then the job the host
# passes in over 9p (tag "job"), then power off.
cat >"$sys/sbin/vyr-init" <<'EOF'
#!/bin/bash
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mount -o remount,rw /
hostname vyrguest
echo '127.0.0.1 localhost vyrguest' >/etc/hosts
ip link set lo up
modprobe 9pnet_virtio
mkdir -p /vyr/job
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 job /vyr/job; then
  bash /vyr/job/main.sh
  echo "vyr-guest: job ended with status $?"
else
  echo "vyr-guest: no job share"
fi
sync
echo o >/proc/sysrq-trigger
sleep 30
EOF
chmod +x "$sys/sbin/vyr-init"
cp "$sys"/boot/vmlinuz-* "$work/vmlinuz"
cp "$sys"/boot/initrd.img-* "$work/initrd.img"
rm -f "$sys"/boot/initrd.img-*

# Sparse image; writes during test runs go to a throw-away overlay.
mkfs.ext4 -q -F -L vyrguest -d "$sys" "$work/root.img" 8G
rm -rf "$sys"

# First boot (about 80 s, far longer on a loaded machine): the base Wine
# prefix, with the crash dialog off (a crash then prints its report and ends
# the program instead of waiting under Xvfb).
job=$work/job
mkdir -p "$job"
cat >"$job/main.sh" <<'EOF'
set -x
export WINEPREFIX=/var/lib/vyr/wineprefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p /var/lib/vyr
/usr/lib/wine/wine64 wineboot -i
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
/usr/bin/wineserver -w
/usr/lib/wine/wine --version && [ -f $WINEPREFIX/system.reg ] && [ -d $WINEPREFIX/drive_c/windows/syswow64 ] &&
  touch /vyr/job/prefix-ok
EOF
timeout 2700 qemu-system-x86_64 -machine q35 -accel tcg,thread=multi -cpu max,-smap -smp "$(nproc)" -m 2048 \
  -nographic -no-reboot -nic none -serial "file:$work/first-boot.log" -monitor none \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 init=/sbin/vyr-init panic=-1 quiet" \
  -drive "file=$work/root.img,format=raw,if=virtio,cache=unsafe" \
  -virtfs "local,path=$job,mount_tag=job,security_model=none" </dev/null
cat "$work/first-boot.log"
[ -f "$job/prefix-ok" ] || fail "the first boot made no Wine prefix"
rm -rf "$job"
mv "$work" "$out"
touch "$out/ready"
echo "guest ready in $out" >&3
echo "$out" >&4
