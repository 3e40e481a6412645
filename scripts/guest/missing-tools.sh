#!/bin/bash
# Prints the tools the emulated x86-64 machine needs that this machine
# lacks, each after a space; nothing when it has them all.
for tool in qemu-system-x86_64 debootstrap mkfs.ext4; do
  command -v $tool >/dev/null || printf ' %s' $tool
done
