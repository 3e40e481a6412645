#!/usr/bin/env python3
"""Makes the reference frames of the pixel tests with ffmpeg: a noise and a
gradient BGRA image at 720x486 and 1920x1080, their v210 (zscale) and UYVY
(swscale) conversions, and zscale's BGRA decoding of that v210."""
import os
import random
import subprocess
import sys

out = os.path.join(os.environ["VYR_BINARY_DIR"], "pixel_refs")
os.makedirs(out, exist_ok=True)


def ff(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def gradient(w, h):
    rows = []
    for y in range(h):
        g = y * 255 // (h - 1)
        row = bytearray(w * 4)
        for x in range(w):
            b = x * 255 // (w - 1)
            row[4 * x:4 * x + 4] = bytes((b, g, (x + 3 * y) & 255, 255))
        rows.append(bytes(row))
    return b"".join(rows)


for (w, h) in ((720, 486), (1920, 1080)):
    hd = w >= 1000
    images = {
        "noise": random.Random(w).randbytes(w * h * 4),
        "grad": gradient(w, h),
    }
    zmatrix = "709" if hd else "170m"
    smatrix = "bt709" if hd else "bt601"
    for name, data in images.items():
        base = os.path.join(out, f"{name}_{w}x{h}")
        with open(base + ".bgra", "wb") as f:
            f.write(data)
        size = f"{w}x{h}"
        ff("-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", base + ".bgra", "-vf",
           f"zscale=matrix={zmatrix}:range=limited:chromal=left:filter=bilinear:dither=none,"
           "format=yuv422p10le", "-c:v", "v210", "-f", "rawvideo", base + ".v210")
        ff("-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", base + ".bgra", "-vf",
           f"scale=out_color_matrix={smatrix}:out_range=tv:"
           "flags=accurate_rnd+full_chroma_int+bitexact,format=uyvy422",
           "-f", "rawvideo", base + ".uyvy")
        ff("-f", "v210", "-video_size", size, "-i", base + ".v210", "-vf",
           f"zscale=matrixin={zmatrix}:rangein=limited:chromalin=left:filter=bilinear:"
           "dither=none,format=gbrp,format=bgra", "-f", "rawvideo", base + ".v210.bgra")
print("reference frames in", out)
sys.exit(0)
