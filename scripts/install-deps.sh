#!/bin/bash
# Installs what the build and the tests need on a Debian 12 machine, skipping
# what is already there. Safe to run again.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for p in cmake make g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools googletest \
         wine wine64 wine32:i386 xvfb xauth ffmpeg python3 \
         qemu-system-x86 debootstrap e2fsprogs; do
  have "$p" || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages: ${need[*]} (run as root to install them)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${need[@]}"
