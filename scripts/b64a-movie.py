#!/usr/bin/env python3
"""Turns ffmpeg's 16-bit BGRA raw AVI (B G R A little-endian words, written
top-down with a negative height, or with -flipped_raw_rgb 1 only its sign
changed) into a well-formed 64-bit RGB movie: a positive height gets its
rows turned bottom-up. With --tag the stream is also tagged "b64a"."""
import struct
import sys

path = sys.argv[1]
tag = "--tag" in sys.argv[2:]
b = bytearray(open(path, "rb").read())
strh = b.find(b"strh")
assert b[strh + 8:strh + 12] == b"vids"
strf = b.find(b"strf", strh)
if tag:
    b[strh + 12:strh + 16] = b"b64a"
    b[strf + 8 + 16:strf + 8 + 20] = b"b64a"
width, height = struct.unpack("<ii", b[strf + 12:strf + 20])
if height > 0:
    row = width * 8
    at = b.find(b"movi") + 4
    while at + 8 <= len(b) and b[at:at + 4] != b"idx1":
        size = struct.unpack("<I", b[at + 4:at + 8])[0]
        if b[at + 2:at + 4] == b"dc":
            rows = [b[at + 8 + r * row:at + 8 + (r + 1) * row] for r in range(height)]
            b[at + 8:at + 8 + height * row] = b"".join(reversed(rows))
        at += 8 + size + (size & 1)
open(path, "wb").write(b)
