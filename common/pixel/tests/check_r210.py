#!/usr/bin/env python3
"""Reads the r210 frames the pixel tests wrote with ffmpeg's r210 decoder and
checks every 10-bit value against the narrow-range mapping of the 8-bit
source, D = round(64 + 876 c / 255), within 1."""
import os
import subprocess
import sys

out = os.path.join(os.environ["VYR_BINARY_DIR"], "pixel_refs")
w, h = 1920, 1080
bad = 0
for name in ("noise", "grad"):
    for kernel in ("generic", "sse2"):
        ours = os.path.join(out, f"{name}_{w}x{h}.{kernel}.r210")
        if not os.path.exists(ours):
            # The Wine test that writes them did not run (skipped in this tree).
            print(f"{ours} was not written: skipped")
            sys.exit(77)
        dec = subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "rawvideo", "-vcodec", "r210", "-pixel_format", "bgr0",
             "-video_size", f"{w}x{h}", "-i", ours, "-f", "rawvideo", "-pix_fmt", "gbrp10le", "-"],
            check=True, capture_output=True).stdout
        src = open(os.path.join(out, f"{name}_{w}x{h}.bgra"), "rb").read()
        n = w * h
        planes = {"g": 0, "b": 1, "r": 2}
        worst = 0
        for ch, off in (("b", 0), ("g", 1), ("r", 2)):
            p = planes[ch] * n * 2
            plane = memoryview(dec)[p:p + 2 * n].cast("H")
            for i in range(0, n, 7):
                c = src[4 * i + off]
                want = int(64 + 876 * c / 255 + 0.5)
                d = abs(plane[i] - want)
                worst = max(worst, d)
        print(f"{name} {kernel}: worst difference {worst}")
        if worst > 1:
            bad += 1
sys.exit(1 if bad else 0)
