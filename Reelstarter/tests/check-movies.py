#!/usr/bin/env python3
"""ffprobe's reading of the movies MovieHeaderTest made: codec and tag,
size and frame rate of each. usage: check-movies.py FOLDER"""
import concurrent.futures
import os
import subprocess
import sys

folder = sys.argv[1]
listing = os.path.join(folder, "movies.txt")
if not os.path.exists(listing):
    print("no movies: MovieHeaderTest has not run")
    sys.exit(1)
codecs = {"UYVY": "rawvideo", "HDYC": "rawvideo", "v210": "v210", "r210": "r210"}
rates = ["10000000/417083", "5000000/208333", "25/1", "10000000/333667",
         "10000000/333333", "50/1", "10000000/166833", "5000000/83333"]


def probe(name):
    return subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,codec_tag_string,width,height,r_frame_rate",
         "-of", "default=nw=1", os.path.join(folder, name)],
        capture_output=True, text=True)


lines = [line.split() for line in open(listing)]
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    probes = list(pool.map(probe, [l[0] for l in lines]))
bad = 0
count = 0
for (name, tag, width, height, rate), out in zip(lines, probes):
    got = dict(kv.split("=", 1) for kv in out.stdout.split())
    want = {"codec_name": codecs[tag], "codec_tag_string": tag, "width": width,
            "height": height, "r_frame_rate": rates[int(rate)]}
    for k, v in want.items():
        if got.get(k) != v:
            print(f"FAIL {name}: {k} is {got.get(k)}, not {v} ({out.stderr.strip()})")
            bad = 1
    count += 1
print(f"{count} movies read by ffprobe")
sys.exit(1 if bad or count != 120 else 0)
