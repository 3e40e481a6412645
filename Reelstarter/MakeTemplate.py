#!/usr/bin/env python3
"""Writes "Generic Template.avi": a movie of no frames whose headers sit where
Reelstarter patches them (main header data at 32, video stream header data at
108, BITMAPINFOHEADER at 172), with an OpenDML super index for the mounting
driver to fill, and the movie list on a 512-byte boundary."""
import struct
import sys


def chunk(code, data):
    pad = b"\0" if len(data) % 2 else b""
    return code + struct.pack("<I", len(data)) + data + pad


def lst(kind, body):
    return chunk(b"LIST", kind + body)


def fourcc(s):
    return struct.unpack("<I", s)[0]


WIDTH, HEIGHT = 720, 486
SCALE, RATE = 333667, 10000000
INDEX_ENTRIES = 256

avih = struct.pack("<10I4I", 33366, 0, 0, 0x10, 0, 0, 1, 0, WIDTH, HEIGHT, 0, 0, 0, 0)
strh = struct.pack("<4s4sIHHIIIIIIIIhhhh", b"vids", b"UYVY", 0, 0, 0, 0, SCALE, RATE, 0, 0, 0,
                   0xFFFFFFFF, 0, 0, 0, 0, 0)
strf = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 16, fourcc(b"UYVY"), WIDTH * HEIGHT * 2, 0, 0, 0, 0)
# Super index of standard index chunks for stream 0's frames, none in use yet.
indx = struct.pack("<HBBI4s3I", 4, 0, 0, 0, b"00dc", 0, 0, 0) + bytes(16 * INDEX_ENTRIES)
strl = lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf) + chunk(b"indx", indx))
odml = lst(b"odml", chunk(b"dmlh", bytes(248)))
hdrl = lst(b"hdrl", chunk(b"avih", avih) + strl + odml)

head = b"RIFF\0\0\0\0AVI " + hdrl
junk = (-(len(head) + 8)) % 512
body = head + chunk(b"JUNK", bytes(junk)) + lst(b"movi", b"") + chunk(b"idx1", b"")
movie = body[:4] + struct.pack("<I", len(body) - 8) + body[8:]

assert movie[24:28] == b"avih" and movie[100:104] == b"strh" and movie[164:168] == b"strf"
assert (len(head) + 8 + junk) % 512 == 0

with open(sys.argv[1], "wb") as f:
    f.write(movie)
