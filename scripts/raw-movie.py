#!/usr/bin/env python3
"""Turns one of ffmpeg's raw RGB AVI movies (written top-down with a negative
height, or with -flipped_raw_rgb 1 only its sign changed) into a well-formed
movie of that layout: a positive height gets its rows turned bottom-up,
except in 32-bit "ARGB" movies, whose rows are top row first either way.
With --tag CODE the stream is tagged with that FourCC ("b64a", "ARGB"),
which ffmpeg does not write for these layouts.

    raw-movie.py MOVIE [--tag CODE]"""
import struct
import sys

path = sys.argv[1]
tag = sys.argv[sys.argv.index("--tag") + 1].encode() if "--tag" in sys.argv else None
b = bytearray(open(path, "rb").read())
strh = b.find(b"strh")
assert b[strh + 8:strh + 12] == b"vids"
strf = b.find(b"strf", strh)
if tag:
    assert len(tag) == 4
    b[strh + 12:strh + 16] = tag
    b[strf + 8 + 16:strf + 8 + 20] = tag
width, height, planes, bits = struct.unpack("<iiHH", b[strf + 12:strf + 24])
if height > 0 and not (tag == b"ARGB" and bits == 32):
    row = width * bits // 8
    at = b.find(b"movi") + 4
    while at + 8 <= len(b) and b[at:at + 4] != b"idx1":
        size = struct.unpack("<I", b[at + 4:at + 8])[0]
        if b[at + 2:at + 4] == b"dc":
            rows = [b[at + 8 + r * row:at + 8 + (r + 1) * row] for r in range(height)]
            b[at + 8:at + 8 + height * row] = b"".join(reversed(rows))
        at += 8 + size + (size & 1)
open(path, "wb").write(b)
